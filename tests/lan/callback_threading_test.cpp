// Host callbacks that do what GUI and scripting hosts do: search again from the
// callback, wait for a host thread that is itself starting a search, block,
// sleep, end their thread. Each scenario runs under a watchdog, so a deadlock
// fails the test quickly instead of hanging the run.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "searchdevice.h"
#include "support/expectations.h"
#include "support/privlan.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using privlan::Devices;
using process::Latch;
using process::residentKiB;
using support::lanAddress;
using support::Recorder;
using support::recordTo;
using support::search;
using support::simulatedDescription;
using support::sortedDescriptions;
using support::sortedTexts;

// The simulator's arguments for devices subnet.1 to subnet.count, answering after delayMs.
std::vector<std::string> devicesOn(int subnet, int count, int delayMs = 0)
{
    std::vector<std::string> args{"--delay-ms", std::to_string(delayMs)};
    for (int host = 1; host <= count; ++host) {
        args.insert(args.end(), {"--device", lanAddress(subnet, host)});
    }
    return args;
}

std::string request(int subnet, int first, int last)
{
    nlohmann::json targets = nlohmann::json::array();
    for (int host = first; host <= last; ++host) {
        targets.push_back(lanAddress(subnet, host));
    }
    return targets.dump();
}

// Runs scenario on its own thread; a scenario still running after limit (a
// generous while: a busy machine and a sanitizer slow it down) is a deadlock,
// reported at once by ending the process.
void withinDeadline(std::chrono::seconds limit, const std::function<void()>& scenario)
{
    std::packaged_task<void()> task(scenario);
    std::future<void> done = task.get_future();
    std::thread(std::move(task)).detach();
    if (done.wait_for(limit) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: the scenario did not finish within %lld s\n", (long long)limit.count());
        std::fflush(stderr);
        _exit(1);
    }
    done.get();
}

std::vector<std::string> descriptions(int subnet, int first, int last)
{
    std::vector<std::string> texts;
    for (int host = first; host <= last; ++host) {
        texts.push_back(simulatedDescription(lanAddress(subnet, host), host));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

// ---- A callback that searches ----

Recorder nestedFound;
Latch outerReturned;

void searchAgainFromCallback(uint16_t, const char*)
{
    searchDeviceAsync(request(150, 2, 3).c_str(), recordTo<nestedFound>);
    outerReturned.open();
}

TEST(CallbackThreading, ACallbackStartsAnAsyncSearchThatGetsItsDevices)
{
    Devices devices(devicesOn(150, 3));
    withinDeadline(180s, [] {
        searchDeviceAsync(request(150, 1, 1).c_str(), searchAgainFromCallback);
        EXPECT_TRUE(outerReturned.waitOpen(60000ms)) << "the nested searchDeviceAsync did not return";
        EXPECT_EQ(sortedTexts(nestedFound.waitFor(2)), descriptions(150, 2, 3));
    });
}

Latch inWaitingCallback;
Latch hostCallReturned;
Recorder hostSearchFound;

// Like a GUI callback that hands its result to the UI thread and waits for it.
void waitForHostThread(uint16_t, const char*)
{
    inWaitingCallback.open();
    hostCallReturned.waitOpen(120000ms);
}

TEST(CallbackThreading, AHostThreadSearchesWhileACallbackWaitsForIt)
{
    Devices devices(devicesOn(151, 2));
    withinDeadline(180s, [] {
        searchDeviceAsync(request(151, 1, 1).c_str(), waitForHostThread);
        ASSERT_TRUE(inWaitingCallback.waitOpen(60000ms));
        const auto start = Clock::now();
        searchDeviceAsync(request(151, 2, 2).c_str(), recordTo<hostSearchFound>);
        const auto took = Clock::now() - start;
        hostCallReturned.open();
        EXPECT_LT(took, 60s) << "searchDeviceAsync waited for the callback";
        EXPECT_EQ(sortedTexts(hostSearchFound.waitFor(1)), descriptions(151, 2, 2));
    });
}

std::promise<std::vector<std::string>> syncResultInCallback;

void syncSearchFromCallback(uint16_t, const char*)
{
    syncResultInCallback.set_value(sortedDescriptions(search(request(152, 2, 3))));
}

TEST(CallbackThreading, ACallbackMakesASyncSearchAndGetsItsDevices)
{
    Devices devices(devicesOn(152, 3));
    withinDeadline(180s, [] {
        std::future<std::vector<std::string>> result = syncResultInCallback.get_future();
        searchDeviceAsync(request(152, 1, 1).c_str(), syncSearchFromCallback);
        ASSERT_EQ(result.wait_for(60s), std::future_status::ready);
        EXPECT_EQ(result.get(), descriptions(152, 2, 3));
    });
}

// ---- Slow and stuck callbacks ----

Recorder slowFound;

void slowCallback(uint16_t code, const char* data)
{
    std::this_thread::sleep_for(100ms);
    slowFound.add(code, data);
}

TEST(CallbackThreading, ASlowCallbackHoldsUpNoOtherSearchAndGetsAllItsOwn)
{
    // Four seconds of slow callbacks, twice as long as the other search waits.
    Devices slow(devicesOn(153, 40));
    Devices others(devicesOn(154, 10, 200));
    withinDeadline(180s, [] {
        searchDeviceAsync(request(153, 1, 40).c_str(), slowCallback);
        EXPECT_EQ(sortedDescriptions(search(request(154, 1, 10))), descriptions(154, 1, 10));
        EXPECT_EQ(sortedTexts(slowFound.waitFor(40)), descriptions(153, 1, 40));
    });
}

Latch releaseStuck;
std::atomic<int> stuckCalls{0};

void stuckCallback(uint16_t, const char*)
{
    ++stuckCalls;
    releaseStuck.waitOpen(60000ms);
}

Recorder laterFound;

TEST(CallbackThreading, ACallbackThatNeverReturnsStallsOnlyItsOwnSearchInBoundedMemory)
{
    // 2,000 replies of 65,000 bytes (130 MB) for the stuck search, over two seconds.
    Devices flood(
        {"--devices", "500", "--body-size", "65000", "--repeat", "4", "--spread-ms", "2000", "--delay-ms", "100"});
    Devices others(devicesOn(155, 4));
    withinDeadline(180s, [] {
        const long before = residentKiB();
        searchDeviceAsync("", stuckCallback);
        EXPECT_EQ(sortedDescriptions(search(request(155, 1, 2))), descriptions(155, 1, 2));
        searchDeviceAsync(request(155, 3, 4).c_str(), recordTo<laterFound>);
        EXPECT_EQ(sortedTexts(laterFound.waitFor(2)), descriptions(155, 3, 4));
        std::this_thread::sleep_for(1500ms);  // the rest of the flood
        const long grown = residentKiB() - before;
        EXPECT_EQ(stuckCalls, 1);
        std::fprintf(stderr, "resident memory grew by %ld KiB during the flood\n", grown);
#ifndef VESTRA_KIT_SANITIZED  // sanitizers keep freed memory in quarantine
        EXPECT_LT(grown, 64 * 1024) << "KiB held for a callback that never returns";
#endif
        releaseStuck.open();
    });
}

// ---- A callback whose thread is ended under it ----

std::atomic<int> exitedCallbacks{0};
Recorder afterExitFound;

void endThreadInCallback(uint16_t, const char*)
{
    ++exitedCallbacks;
    pthread_exit(nullptr);  // what an interpreter does to a thread that calls it while it exits
}

TEST(CallbackThreading, AThreadEndedInsideACallbackLeavesTheLibraryUsable)
{
    Devices devices(devicesOn(156, 4));
    withinDeadline(180s, [] {
        searchDeviceAsync(request(156, 1, 2).c_str(), endThreadInCallback);
        const auto limit = Clock::now() + 60s;
        while (exitedCallbacks == 0 && Clock::now() < limit) {
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_GE(exitedCallbacks, 1);
        searchDeviceAsync(request(156, 3, 3).c_str(), recordTo<afterExitFound>);
        EXPECT_EQ(sortedTexts(afterExitFound.waitFor(1)), descriptions(156, 3, 3));
        EXPECT_EQ(sortedDescriptions(search(request(156, 4, 4))), descriptions(156, 4, 4));
    });
}

// ---- One function's callbacks, one at a time ----

std::atomic<int> sharedRunning{0};
std::atomic<int> sharedMostAtOnce{0};
std::atomic<int> sharedCalls{0};

// Like a C host that appends to a global list without a lock.
void countWhileRunning(uint16_t, const char*)
{
    const int now = ++sharedRunning;
    int most = sharedMostAtOnce;
    while (now > most && !sharedMostAtOnce.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(1ms);
    --sharedRunning;
    ++sharedCalls;
}

TEST(CallbackThreading, SearchesWithOneCallbackNeverRunItOnTwoThreadsAtOnce)
{
    Devices devices(devicesOn(157, 90));
    withinDeadline(180s, [] {
        for (int first = 1; first <= 90; first += 30) {
            searchDeviceAsync(request(157, first, first + 29).c_str(), countWhileRunning);
        }
        const auto limit = Clock::now() + 60s;
        while (sharedCalls < 90 && Clock::now() < limit) {
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(sharedCalls, 90);
        EXPECT_EQ(sharedMostAtOnce, 1) << "one callback function ran on several threads at once";
    });
}

Latch firstMet;
Latch secondMet;

// Each waits until the other runs: only different functions can meet.
template <Latch& mine, Latch& other>
void meet(uint16_t, const char*)
{
    mine.open();
    other.waitOpen(5000ms);
}

TEST(CallbackThreading, DifferentCallbacksStillRunAtTheSameTime)
{
    Devices devices(devicesOn(158, 2));
    withinDeadline(180s, [] {
        const auto start = Clock::now();
        searchDeviceAsync(request(158, 1, 1).c_str(), meet<firstMet, secondMet>);
        searchDeviceAsync(request(158, 2, 2).c_str(), meet<secondMet, firstMet>);
        ASSERT_TRUE(firstMet.waitOpen(10000ms));
        ASSERT_TRUE(secondMet.waitOpen(10000ms));
        // One after the other, the first would have given up waiting after 5 s.
        EXPECT_LT(Clock::now() - start, 4s) << "callbacks of different functions did not run at the same time";
    });
}

// ---- The class interface ----

// SearchDevice::searchDevice(request, callback), as hosts of the class
// interface call it: descriptions on a callback thread, a request error on the
// calling thread before it returns.
TEST(CallbackThreading, TheClassInterfacesTwoArgumentSearchDeliversOnCallbackThreads)
{
    Devices devices(devicesOn(159, 2));
    withinDeadline(180s, [] {
        struct Found {
            std::mutex mutex;
            std::vector<std::string> texts;
            bool onCallerThread = false;
        };
        auto found = std::make_shared<Found>();
        const std::thread::id caller = std::this_thread::get_id();
        const SearchCallback record = [found, caller](uint8_t code, const std::string& text) {
            std::lock_guard<std::mutex> lock(found->mutex);
            found->texts.push_back(std::to_string(code) + " " + text);
            found->onCallerThread |= std::this_thread::get_id() == caller;
        };
        SearchDevice::getInstance().searchDevice(R"(["10.77.159.300"])", record);
        {
            std::lock_guard<std::mutex> lock(found->mutex);
            EXPECT_EQ(found->texts, std::vector<std::string>{"3 IP format error"});
            EXPECT_TRUE(found->onCallerThread);
            found->texts.clear();
            found->onCallerThread = false;
        }
        SearchDevice::getInstance().searchDevice(request(159, 1, 2).c_str(), record);
        const auto limit = Clock::now() + 5s;
        for (;;) {
            std::this_thread::sleep_for(10ms);
            std::lock_guard<std::mutex> lock(found->mutex);
            if (found->texts.size() >= 2 || Clock::now() > limit) {
                break;
            }
        }
        std::lock_guard<std::mutex> lock(found->mutex);
        std::vector<std::string> expected;
        for (const std::string& text : descriptions(159, 1, 2)) {
            expected.push_back("0 " + text);
        }
        std::sort(found->texts.begin(), found->texts.end());
        EXPECT_EQ(found->texts, expected);
        EXPECT_FALSE(found->onCallerThread);
    });
}

// ---- Hosts that end while callbacks run ----

TEST(CallbackThreading, APythonScriptEndsWhileRepliesArrive)
{
    if (!std::getenv("VESTRA_PYTHON_EXIT_HOST")) {
        GTEST_SKIP() << "a sanitizer build cannot be loaded into the interpreter";
    }
    Devices devices({"--devices", "200", "--spread-ms", "600"});
    for (const char* ending : {"", "shutdown", "waiting"}) {
        std::vector<std::string> command{"timeout", "120", "python3", privlan::requiredEnv("VESTRA_PYTHON_EXIT_HOST"),
                                         privlan::requiredEnv("VESTRA_LIBRARY")};
        if (*ending) {
            command.push_back(ending);
        }
        const privlan::Finished finished = privlan::run(command);
        ASSERT_TRUE(WIFEXITED(finished.status)) << ending << " status " << finished.status << "\n" << finished.output;
        EXPECT_EQ(WEXITSTATUS(finished.status), 0) << ending << "\n" << finished.output;
        EXPECT_NE(finished.output.find("script done"), std::string::npos) << ending;
    }
}

TEST(CallbackThreading, AHostEndsOrUnloadsWhileSlowCallbacksRunAndWait)
{
    Devices devices({"--devices", "300", "--spread-ms", "1000"});
    for (const char* mode : {"exit-slow", "unload-slow"}) {
        const privlan::Finished finished = privlan::run(privlan::leavingWhileCallbacksRun(
            {privlan::requiredEnv("VESTRA_EXIT_HOST"), mode, privlan::requiredEnv("VESTRA_LIBRARY")}));
        EXPECT_TRUE(WIFEXITED(finished.status)) << mode << " status " << finished.status;
        EXPECT_EQ(WEXITSTATUS(finished.status), 0) << mode;
        EXPECT_NE(finished.output.find("host done"), std::string::npos) << mode;
    }
}

// A GUI host's callback that waits for the main thread (Invoke, SendMessage)
// while that thread leaves: neither the exit nor the unload may wait for it.
TEST(CallbackThreading, AHostEndsOrUnloadsWhileACallbackWaitsForItsMainThread)
{
    Devices devices({"--devices", "300", "--spread-ms", "1000"});
    for (const char* mode : {"exit-waiting", "unload-waiting"}) {
        const privlan::Finished finished =
            privlan::run(privlan::leavingWhileCallbacksRun({"timeout", "120", privlan::requiredEnv("VESTRA_EXIT_HOST"),
                                                            mode, privlan::requiredEnv("VESTRA_LIBRARY")}));
        const auto ended = Clock::now();
        EXPECT_TRUE(WIFEXITED(finished.status)) << mode << " status " << finished.status;
        EXPECT_EQ(WEXITSTATUS(finished.status), 0) << mode << " (124: still running after 120 s)";
        // From the host's last line, as its main returns, to the end of the process.
        long long doneAtMs = 0;
        const size_t done = finished.output.find("host done");
        ASSERT_NE(done, std::string::npos) << mode;
        ASSERT_EQ(std::sscanf(finished.output.c_str() + done, "host done after %*d replies at %lld ms", &doneAtMs), 1)
            << finished.output;
        const auto leaving = ended - Clock::time_point(std::chrono::milliseconds(doneAtMs));
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(leaving).count(), 5000)
            << mode << ": the process did not end promptly (ms after main returned)";
    }
}

}  // namespace
