// Searches that overlap, hosts that poll for days, stop searching, or fork.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/expectations.h"
#include "support/privlan.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using privlan::Devices;
using process::entriesOf;
using process::residentKiB;

// Counts the descriptions of a successful search. Any error code counts as 0, so json::parse only
// ever sees a result that succeeded.
size_t foundBy(const std::string& request)
{
    const support::Outcome result = support::search(request);
    return result.code == TK_OK ? nlohmann::json::parse(result.data).size() : 0;
}

// Counts one callback's descriptions; callbacks are plain functions, so each
// counter below has its own.
struct Counter {
    // Incremented on the library's callback threads and read by the test thread, so it is atomic.
    std::atomic<int> calls{0};

    // Polls every 5 ms until the count is reached or the limit (60 s by default) passes. It then
    // rechecks, so a count reached right at the deadline still passes.
    bool reaches(int count, std::chrono::milliseconds limit = 60000ms) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (calls < count && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(5ms);
        }
        return calls >= count;
    }
};

// ---- Searches at the same time ----

TEST(ConcurrentSearches, TwoSyncBroadcastSearchesEachGetEveryDevice)
{
    // Replies are spread over 1 s, and the second search starts 300 ms into the first. Both must
    // still collect all 10 devices.
    Devices devices({"--devices", "10", "--spread-ms", "1000"});
    std::future<size_t> first = std::async(std::launch::async, [] { return foundBy(""); });
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(foundBy(""), 10u);
    EXPECT_EQ(first.get(), 10u);
}

Counter asyncBroadcast;

void countAsyncBroadcast(uint16_t, const char*)
{
    ++asyncBroadcast.calls;
}

TEST(ConcurrentSearches, SyncAndAsyncBroadcastSearchesEachGetEveryDevice)
{
    Devices devices({"--devices", "10", "--spread-ms", "1000"});
    searchDeviceAsync("", countAsyncBroadcast);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(foundBy(""), 10u);
    // The asynchronous broadcast keeps getting its replies even though a synchronous broadcast
    // started during it.
    EXPECT_TRUE(asyncBroadcast.reaches(10));
}

// ---- A host that polls silent addresses ----

Counter poller;

void countPolled(uint16_t, const char*)
{
    ++poller.calls;
}

// 40,000 queries: 250 addresses 160 times. Each address is a neighbour on the
// private LAN, whose table holds at most 1,024 of them.
TEST(Polling, SilentAddressesPolledAgainAndAgainTakeNoMoreMemoryAndAnswerOnce)
{
    nlohmann::json silent = nlohmann::json::array();
    for (int i = 1; i <= 250; ++i) {
        silent.push_back("10.77.200." + std::to_string(i));
    }
    const std::string request = silent.dump();
    searchDeviceAsync(request.c_str(), countPolled);  // the first poll creates what every poll reuses
    // The baseline is taken after the first poll, so whatever that poll set up once is not counted
    // as growth.
    const long before = residentKiB();
    for (int poll = 0; poll < 160; ++poll) {
        searchDeviceAsync(request.c_str(), countPolled);
    }
    const long grown = residentKiB() - before;
    std::fprintf(stderr, "resident memory grew by %ld KiB over 40,000 queries\n", grown);
#ifndef VESTRA_KIT_SANITIZED  // sanitizers keep freed memory in quarantine
    EXPECT_LT(grown, 1024);
#endif
    // The device is started only after the polling, at the first polled address.
    Devices devices({"--device", silent[0].get<std::string>()});
    searchDeviceAsync(request.c_str(), countPolled);
    EXPECT_TRUE(poller.reaches(1));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(poller.calls, 1) << "the callback heard once per poll that waited";
}

// ---- Stopping ----

Counter stopped;

void countUntilStopped(uint16_t, const char*)
{
    ++stopped.calls;
}

TEST(Shutdown, EndsDeliveriesWhileRepliesArriveAndTheNextSearchStartsAfresh)
{
    // Two hundred devices spread over 1 s keep replies arriving while the shutdown runs.
    Devices devices({"--devices", "200", "--spread-ms", "1000"});
    searchDeviceAsync("", countUntilStopped);
    ASSERT_TRUE(stopped.reaches(1));
    searchDeviceShutdown();
    // Snapshot taken right after the shutdown returns. The count must not rise after it.
    const int atShutdown = stopped.calls;
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(stopped.calls, atShutdown) << "a callback ran after the shutdown returned";
    // The next synchronous search has to find all 200 devices again.
    EXPECT_EQ(foundBy(""), 200u);
}

TEST(Shutdown, FromEightThreadsAtOnce)
{
    Devices devices({"--devices", "3"});
    ASSERT_EQ(foundBy(""), 3u);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // Eight concurrent shutdowns, then one more, and searching must still work afterwards.
        threads.emplace_back(searchDeviceShutdown);
    }
    for (std::thread& t : threads) {
        t.join();
    }
    searchDeviceShutdown();
    EXPECT_EQ(foundBy(""), 3u);
}

std::promise<void> shutdownInCallbackReturned;
Counter afterShutdownInCallback;

void shutdownFromCallback(uint16_t, const char*)
{
    // The post-increment makes only the first call, which sees 0, run the shutdown.
    if (afterShutdownInCallback.calls++ == 0) {
        searchDeviceShutdown();
        shutdownInCallbackReturned.set_value();
    }
}

TEST(Shutdown, FromInsideACallbackDoesNothing)
{
    Devices devices({"--devices", "3", "--spread-ms", "300"});
    searchDeviceAsync("", shutdownFromCallback);
    // If the shutdown inside a callback blocked, the promise would never be set, and this wait
    // fails after 5 s.
    ASSERT_EQ(shutdownInCallbackReturned.get_future().wait_for(5s), std::future_status::ready);
    // Reaching 3 calls shows the search went on delivering the other devices.
    EXPECT_TRUE(afterShutdownInCallback.reaches(3)) << "the search ended";
}

Counter cycled;

void countCycled(uint16_t, const char*)
{
    ++cycled.calls;
}

TEST(Shutdown, TwoHundredCyclesLeaveNoThreadDescriptorOrMemoryBehind)
{
    Devices devices({"--devices", "1"});
    // An ASSERT inside the lambda returns only from the lambda, so the loop below checks
    // HasFailure() to stop.
    const auto cycle = [](int number) {
        searchDeviceAsync(R"(["10.77.128.1"])", countCycled);
        ASSERT_TRUE(cycled.reaches(number)) << "cycle " << number;
        searchDeviceShutdown();
    };
    // The first cycle runs before the baseline, so one-time setup is not counted.
    cycle(1);
    const int threads = process::settledThreads();
    const int descriptors = entriesOf("/proc/self/fd");
    const long memory = residentKiB();
    // cycled.calls keeps counting across cycles, so cycle n waits for a total of n calls.
    for (int number = 2; number <= 201 && !HasFailure(); ++number) {
        cycle(number);
    }
    EXPECT_EQ(process::settledThreads(), threads);
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
    const long grown = residentKiB() - memory;
    std::fprintf(stderr, "resident memory grew by %ld KiB over 200 cycles\n", grown);
#ifndef VESTRA_KIT_SANITIZED
    EXPECT_LT(grown, 1024);
#endif
}

// ---- Fork ----

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define VESTRA_KIT_NO_THREADS_AFTER_FORK
#endif
#endif

TEST(Fork, AChildSearchesAsAFreshProcessAndTheParentGoesOn)
{
#ifdef VESTRA_KIT_NO_THREADS_AFTER_FORK
    GTEST_SKIP() << "ThreadSanitizer cannot start threads in the child of a multi-threaded process";
#endif
    Devices devices({"--devices", "3"});
    // The parent searches before forking, so the child starts with the library's state already in
    // use.
    ASSERT_EQ(foundBy(""), 3u);
    const pid_t child = fork();
    if (child == 0) {
        // The child leaves with _exit, which skips the atexit handlers and static destructors of
        // the copied process.
        _exit(foundBy("") == 3 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not find the 3 devices";
    EXPECT_EQ(foundBy(""), 3u);
}

}  // namespace
