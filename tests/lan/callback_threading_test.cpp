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
Recorder controlledFound;

void recordDevice(void* recorder, const VestraDevice* device)
{
    static_cast<Recorder*>(recorder)->add(TK_OK, device->description);
}

// The fixed API's callbacks run one at a time: the stuck one holds up the
// next search's, whose replies wait. The other kinds of search go on.
TEST(CallbackThreading, ACallbackThatNeverReturnsStallsOnlyTheFixedApisCallbacksInBoundedMemory)
{
    // 2,000 replies of 65,000 bytes (130 MB) for the stuck search, over two seconds.
    Devices flood(
        {"--devices", "500", "--body-size", "65000", "--repeat", "4", "--spread-ms", "2000", "--delay-ms", "100"});
    Devices others(devicesOn(155, 4));
    withinDeadline(180s, [] {
        const long before = residentKiB();
        searchDeviceAsync("", stuckCallback);
        EXPECT_EQ(sortedDescriptions(search(request(155, 1, 2))), descriptions(155, 1, 2));
        VestraSearch* controlled = vestraSearchNew(request(155, 3, 3).c_str());
        vestraSearchSetCallbacks(controlled, recordDevice, nullptr, &controlledFound);
        ASSERT_EQ(vestraSearchStart(controlled), TK_OK);
        EXPECT_EQ(sortedTexts(controlledFound.waitFor(1)), descriptions(155, 3, 3));
        searchDeviceAsync(request(155, 4, 4).c_str(), recordTo<laterFound>);
        std::this_thread::sleep_for(1500ms);  // the rest of the flood
        const long grown = residentKiB() - before;
        EXPECT_EQ(stuckCalls, 1);
        std::fprintf(stderr, "resident memory grew by %ld KiB during the flood\n", grown);
#ifndef VESTRA_KIT_SANITIZED  // sanitizers keep freed memory in quarantine
        EXPECT_LT(grown, 64 * 1024) << "KiB held for a callback that never returns";
#endif
        releaseStuck.open();
        EXPECT_EQ(sortedTexts(laterFound.waitFor(1)), descriptions(155, 4, 4));
        vestraSearchFree(controlled);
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

// ---- Every callback of the fixed API, one at a time ----

// What the callbacks of several functions saw of each other, like a C host
// whose functions append to one list without a lock.
struct SharedByFunctions {
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    std::atomic<int> overlapping{0};  // calls that began while another ran
    std::atomic<int> calls{0};
    std::atomic<bool> held{false};
    Latch heldCallIn;
    Latch anotherEntered;

    void enter()
    {
        const int now = ++running;
        int most = mostAtOnce;
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
        }
        overlapping += now > 1;
    }
    void leave()
    {
        --running;
        ++calls;
    }
    bool waitForCalls(int count)
    {
        const auto limit = Clock::now() + 15s;
        while (calls < count && Clock::now() < limit) {
            std::this_thread::sleep_for(10ms);
        }
        return calls == count;
    }
};

SharedByFunctions* sharedState = nullptr;

// Function 0's first call holds on until another call comes in (which the
// library must not allow while it runs), at most 2 s; the others announce
// themselves.
template <int F>
void useSharedState(uint16_t, const char*)
{
    SharedByFunctions& shared = *sharedState;
    shared.enter();
    if (F == 0 && !shared.held.exchange(true)) {
        shared.heldCallIn.open();
        shared.anotherEntered.waitOpen(2000ms);
    } else if (F != 0) {
        shared.anotherEntered.open();
    }
    std::this_thread::yield();
    shared.leave();
}

// The other functions' calls come while function 0's first call runs: the
// descriptions of their searches, or a request error on a host thread.
struct OtherCalls {
    const char* what;
    int subnet;
    std::function<int(int subnet)> start;  // returns the calls to expect from them
};

TEST(CallbackThreading, CallbacksOfDifferentFunctionsNeverOverlap)
{
    const OtherCalls cases[] = {
        {"descriptions", 160,
         [](int subnet) {
             searchDeviceAsync(request(subnet, 2, 21).c_str(), useSharedState<1>);
             searchDeviceAsync(request(subnet, 22, 41).c_str(), useSharedState<2>);
             return 40;
         }},
        {"request error", 161,
         [](int subnet) {
             const std::string malformed = R"([")" + lanAddress(subnet, 300) + R"("])";
             std::thread host([&] { searchDeviceAsync(malformed.c_str(), useSharedState<1>); });
             host.join();
             return 1;
         }},
    };
    for (const OtherCalls& other : cases) {
        SCOPED_TRACE(other.what);
        Devices devices(devicesOn(other.subnet, 41));
        SharedByFunctions shared;
        sharedState = &shared;
        withinDeadline(30s, [&] {
            searchDeviceAsync(request(other.subnet, 1, 1).c_str(), useSharedState<0>);
            ASSERT_TRUE(shared.heldCallIn.waitOpen(5000ms));
            const int expected = 1 + other.start(other.subnet);
            EXPECT_TRUE(shared.waitForCalls(expected)) << shared.calls << " of " << expected << " calls";
            std::fprintf(stderr, "%s: %d of %d calls overlapped another\n", other.what, shared.overlapping.load(),
                         shared.calls.load());
            EXPECT_EQ(shared.mostAtOnce, 1) << "callbacks of different functions ran at the same time";
        });
        searchDeviceShutdown();  // no callback of this case runs any more
        sharedState = nullptr;
    }
}

// A search started while searchDeviceShutdown waits for a slow call of its
// function: the restarted library calls that function only once the slow call
// has returned.
SharedByFunctions* acrossRestart = nullptr;
Latch shutdownBegan;

void noteShutdownBegan(void*, const VestraSearchEnd* end)
{
    if (end->reason == VESTRA_END_SHUT_DOWN) {
        shutdownBegan.open();
    }
}

void slowFirstCall(uint16_t, const char*)
{
    SharedByFunctions& shared = *acrossRestart;
    shared.enter();
    if (!shared.held.exchange(true)) {
        shared.heldCallIn.open();
        shared.anotherEntered.waitOpen(3000ms);
    } else {
        shared.anotherEntered.open();
    }
    shared.leave();
}

TEST(CallbackThreading, AFunctionNeverRunsTwiceAtOnceAcrossShutdownAndRestart)
{
    Devices devices(devicesOn(162, 11));
    SharedByFunctions shared;
    acrossRestart = &shared;
    withinDeadline(30s, [&] {
        // Its end, called by the shutdown after it has taken the library's
        // transport and threads away, says that a search now restarts them.
        const std::string silent = R"([")" + lanAddress(162, 200) + R"("])";
        VestraSearch* observer = vestraSearchNew(silent.c_str());
        vestraSearchSetTimeout(observer, 60000);
        vestraSearchSetCallbacks(observer, nullptr, noteShutdownBegan, nullptr);
        ASSERT_EQ(vestraSearchStart(observer), TK_OK);

        searchDeviceAsync(request(162, 1, 1).c_str(), slowFirstCall);
        ASSERT_TRUE(shared.heldCallIn.waitOpen(5000ms));
        std::thread shutdown(searchDeviceShutdown);
        ASSERT_TRUE(shutdownBegan.waitOpen(5000ms));
        searchDeviceAsync(request(162, 2, 11).c_str(), slowFirstCall);
        EXPECT_TRUE(shared.waitForCalls(11)) << shared.calls << " of 11 calls";
        shutdown.join();
        vestraSearchFree(observer);
        std::fprintf(stderr, "%d of %d calls overlapped another\n", shared.overlapping.load(), shared.calls.load());
        EXPECT_EQ(shared.mostAtOnce, 1) << "the function ran twice at once";
    });
}

// The searches that hosts control keep calls of their own, beside the fixed API's.
Latch fixedApiMet;
Latch controlledMet;

void meetControlled(uint16_t, const char*)
{
    fixedApiMet.open();
    controlledMet.waitOpen(5000ms);
}

void meetFixedApi(void*, const VestraDevice*)
{
    controlledMet.open();
    fixedApiMet.waitOpen(5000ms);
}

TEST(CallbackThreading, AControlledSearchsCallbacksStillRunBesideTheFixedApis)
{
    Devices devices(devicesOn(158, 2));
    withinDeadline(180s, [] {
        const auto start = Clock::now();
        searchDeviceAsync(request(158, 1, 1).c_str(), meetControlled);
        VestraSearch* controlled = vestraSearchNew(request(158, 2, 2).c_str());
        vestraSearchSetCallbacks(controlled, meetFixedApi, nullptr, nullptr);
        ASSERT_EQ(vestraSearchStart(controlled), TK_OK);
        ASSERT_TRUE(fixedApiMet.waitOpen(10000ms));
        ASSERT_TRUE(controlledMet.waitOpen(10000ms));
        // One after the other, the first would have given up waiting after 5 s.
        EXPECT_LT(Clock::now() - start, 4s) << "the two kinds of callback did not run at the same time";
        vestraSearchFree(controlled);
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
