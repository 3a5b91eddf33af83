// The callback threads and asynchronous delivery, without a network.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "commondefine.h"
#include "controlledsearch.h"
#include "delivery.h"
#include "support/process.h"
#include "udp/trace.h"

namespace {

using namespace std::chrono_literals;

// Waits until done holds: a generous while, as a busy machine or a sanitizer may
// hold a thread up for seconds; a test that passes waits no longer than it must.
template <typename Predicate>
bool eventually(Predicate done, std::chrono::milliseconds limit = 120s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

SharedReply replyFrom(const std::string& ip, const std::string& body = "{}")
{
    return std::make_shared<const Reply>(body, ip);
}

TEST(CallbackThreads, ABlockedTaskHoldsUpNoOtherTask)
{
    CallbackThreads threads;
    process::Latch release;
    std::atomic<int> done{0};
    threads.post([&] {
        release.waitOpen(std::chrono::minutes(1));
        ++done;
    });
    threads.post([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 1; }));
    release.open();
    EXPECT_TRUE(eventually([&] { return done == 2; }));
}

TEST(CallbackThreads, IdleThreadsEndAndComeBackWhenNeeded)
{
    const int before = process::entriesOf("/proc/self/task");
    CallbackThreads threads;
    std::atomic<int> done{0};
    threads.post([&] { ++done; });
    ASSERT_TRUE(eventually([&] { return done == 1; }));
    EXPECT_TRUE(eventually([&] { return process::entriesOf("/proc/self/task") == before; }))
        << "an idle callback thread stayed";
    threads.post([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done == 2; }));
}

TEST(CallbackThreads, ExpectedWorkStartsNoThreadAndEveryTaskRunsOnce)
{
    const int before = process::entriesOf("/proc/self/task");
    CallbackThreads threads;
    threads.expectWork();
    EXPECT_EQ(process::entriesOf("/proc/self/task"), before) << "a thread was started for work not yet posted";
    std::atomic<int> done{0};
    int posted = 0;
    // Tasks posted before a watching thread wakes, while it watches and after
    // it gave up, one or two at a time.
    for (int round = 0; round < 300 && !HasFailure(); ++round) {
        threads.expectWork();
        std::this_thread::sleep_for(std::chrono::microseconds(round % 4 * 150));
        for (int task = 0; task <= round % 2; ++task) {
            threads.post([&] { ++done; });
            ++posted;
        }
        ASSERT_TRUE(eventually([&] { return done == posted; })) << "round " << round;
    }
    threads.stop();
    EXPECT_EQ(done, posted);
}

TEST(CallbackThreads, StopWaitsForRunningTasksAndDropsWaitingOnes)
{
    CallbackThreads threads;
    // Every task is held until stop has begun, so which tasks run and which
    // wait for a thread never depends on how fast the machine is.
    process::Latch stopBegun;
    std::thread opener([&] {
        while (!threads.stopped()) {
            std::this_thread::yield();
        }
        stopBegun.open();
    });
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    threads.post([&] {
        started = true;
        stopBegun.waitOpen(std::chrono::minutes(10));
        finished = true;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    std::atomic<int> later{0};
    for (size_t i = 0; i < MAX_CALLBACK_THREADS + 10; ++i) {
        threads.post([&] {
            stopBegun.waitOpen(std::chrono::minutes(10));
            ++later;
        });
    }
    threads.stop();
    opener.join();
    EXPECT_TRUE(finished);
    const int ranBeforeStop = later;
    EXPECT_LT(ranBeforeStop, int(MAX_CALLBACK_THREADS)) << "tasks waiting for a thread were not dropped";
    threads.post([&] { ++later; });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(later, ranBeforeStop) << "a task posted after stop ran";
}

// ---- The library's reference, when it can be unloaded ----

// Long enough to see a task that should not run, had it run.
constexpr auto NOT_RUN_WAIT = 100ms;
// Only the machine's speed decides when these come.
constexpr auto GENEROUS = std::chrono::milliseconds(30000);

TEST(CallbackThreads, TasksRunOnlyUnderAReferenceThatAHostThreadTook)
{
    CallbackThreads threads(true);
    std::atomic<int> done{0};
    threads.post([&] { ++done; });
    std::this_thread::sleep_for(NOT_RUN_WAIT);
    EXPECT_EQ(done, 0) << "a task ran with no reference on the library";
    EXPECT_FALSE(threads.holdingLibrary());
    {
        const std::shared_ptr<void> hold = threads.holdLibrary();
        EXPECT_TRUE(threads.holdingLibrary());
        EXPECT_TRUE(eventually([&] { return done == 1; }, GENEROUS)) << "the waiting task did not run";
        threads.post([&] { ++done; });
        EXPECT_TRUE(eventually([&] { return done == 2; }, GENEROUS));
    }
    EXPECT_TRUE(eventually([&] { return !threads.holdingLibrary(); }, GENEROUS))
        << "the reference was kept with nothing to keep it";
    threads.post([&] { ++done; });
    std::this_thread::sleep_for(NOT_RUN_WAIT);
    EXPECT_EQ(done, 2) << "a task ran after the reference was let go";
    threads.keepLibraryLoaded(0ms);
    EXPECT_TRUE(eventually([&] { return done == 3; }, GENEROUS));
    EXPECT_TRUE(eventually([&] { return !threads.holdingLibrary(); }, GENEROUS));
}

TEST(CallbackThreads, TheReferenceLastsWhileASpanARunningTaskOrAHoldDoes)
{
    CallbackThreads threads(true);
    threads.keepLibraryLoaded(std::chrono::hours(1));
    std::this_thread::sleep_for(NOT_RUN_WAIT);
    EXPECT_TRUE(threads.holdingLibrary()) << "let go before the span was over";
    threads.stop();
    EXPECT_FALSE(threads.holdingLibrary()) << "kept after stop";

    CallbackThreads blocked(true);
    process::Latch release;
    std::atomic<bool> returned{false};
    {
        const std::shared_ptr<void> hold = blocked.holdLibrary();
        blocked.post([&] {
            release.waitOpen(std::chrono::minutes(1));
            returned = true;
        });
    }
    std::this_thread::sleep_for(NOT_RUN_WAIT);
    EXPECT_TRUE(blocked.holdingLibrary()) << "let go while a task ran";
    release.open();
    EXPECT_TRUE(eventually([&] { return returned && !blocked.holdingLibrary(); }, GENEROUS));
}

// What other threads of the library (the query sender) may take: never the
// reference itself, only a share of it while it is held.
TEST(CallbackThreads, AHoldTakenOnlyWhileTheReferenceIsHeldKeepsItItsSpanAfterwards)
{
    CallbackThreads threads(true);
    EXPECT_EQ(threads.holdLibraryIfHeld(std::chrono::hours(1)), nullptr) << "a hold without the reference";
    EXPECT_FALSE(threads.holdingLibrary());
    {
        const std::shared_ptr<void> host = threads.holdLibrary();
        const std::shared_ptr<void> share = threads.holdLibraryIfHeld(std::chrono::hours(1));
        EXPECT_NE(share, nullptr);
    }
    std::this_thread::sleep_for(NOT_RUN_WAIT);
    EXPECT_TRUE(threads.holdingLibrary()) << "let go before the span after the hold was over";
}

// A managed runtime waits at exit for the threads that called into it: those
// end after their idle lifetime, whatever keeps the library loaded.
TEST(CallbackThreads, AThreadThatRanATaskEndsWhileTheReferenceIsHeld)
{
    CallbackThreads threads(true);
    const std::shared_ptr<void> hold = threads.holdLibrary();
    std::atomic<long> ranOn{0};
    threads.post([&] { ranOn = syscall(SYS_gettid); });
    ASSERT_TRUE(eventually([&] { return ranOn != 0; }, GENEROUS));
    const std::string task = "/proc/self/task/" + std::to_string(ranOn.load());
    EXPECT_TRUE(eventually([&] { return access(task.c_str(), F_OK) != 0; }, GENEROUS))
        << "the thread that ran host code stayed while the reference was held";
    EXPECT_TRUE(threads.holdingLibrary());
}

TEST(CallbackThreads, ATaskThatEndsItsThreadStillLetsTheReferenceGo)
{
    CallbackThreads threads(true);
    std::atomic<bool> ending{false};
    {
        const std::shared_ptr<void> hold = threads.holdLibrary();
        threads.post([&] {
            ending = true;
            pthread_exit(nullptr);
        });
        ASSERT_TRUE(eventually([&] { return ending.load(); }, GENEROUS));
    }
    EXPECT_TRUE(eventually([&] { return !threads.holdingLibrary(); }, GENEROUS)) << "nobody let the reference go";
}

TEST(CallbackThreads, KnowsItsOwnThreads)
{
    CallbackThreads threads;
    std::atomic<int> inside{-1};
    threads.post([&] { inside = CallbackThreads::onCallbackThread(); });
    ASSERT_TRUE(eventually([&] { return inside != -1; }));
    EXPECT_EQ(inside, 1);
    EXPECT_FALSE(CallbackThreads::onCallbackThread());
}

TEST(AsyncSearch, OneSearchsCallbacksNeverOverlapAndKeepArrivalOrder)
{
    auto threads = std::make_shared<CallbackThreads>();
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    std::vector<std::string> order;  // the test reads it after stop
    std::atomic<size_t> count{0};
    auto search = std::make_shared<AsyncSearch>(threads, [&](uint8_t code, const std::string& text) {
        overlaps += running++ != 0;
        EXPECT_EQ(code, TK_OK);
        order.push_back(text);
        ++count;
        running--;
    });
    constexpr int COUNT = 2000;
    std::vector<std::string> expected;
    for (int i = 0; i < COUNT; ++i) {
        const std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        expected.push_back(R"({"ip":")" + ip + R"("})");
        search->repliesArrived({replyFrom(ip)});
    }
    ASSERT_TRUE(eventually([&] { return count == COUNT; }));
    threads->stop();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(order, expected);
}

// The searches that deliver on callback threads, each with a device callback.
using SinkWithCallback =
    std::function<std::shared_ptr<ReplySink>(const std::shared_ptr<CallbackThreads>&, std::function<void()>)>;
const std::vector<std::pair<const char*, SinkWithCallback>> CALLBACK_SINKS = {
    {"AsyncSearch",
     [](const std::shared_ptr<CallbackThreads>& threads, std::function<void()> onDevice) {
         return std::make_shared<AsyncSearch>(threads, [onDevice](uint8_t, const std::string&) { onDevice(); });
     }},
    {"ControlledSearch",
     [](const std::shared_ptr<CallbackThreads>& threads, std::function<void()> onDevice) {
         return std::make_shared<ControlledSearch>(
             threads, [onDevice](const Reply&, const std::string&) { onDevice(); }, [](const SearchOutcome&) {});
     }},
};

TEST(CallbackSearches, RepliesWaitingForABlockedCallbackAreBoundedInBytes)
{
    for (const auto& [name, makeSink] : CALLBACK_SINKS) {
        SCOPED_TRACE(name);
        auto threads = std::make_shared<CallbackThreads>();
        process::Latch release;
        std::atomic<int> delivered{0};
        const std::shared_ptr<ReplySink> search = makeSink(threads, [&] {
            release.waitOpen(std::chrono::minutes(1));
            ++delivered;
        });
        // 1 MiB each, not JSON (passed on unchanged), each distinct.
        constexpr int SENT = 100;
        constexpr size_t BODY_SIZE = 1024 * 1024;
        for (int i = 0; i < SENT; ++i) {
            std::string body = std::to_string(i);
            body.resize(BODY_SIZE, 'x');
            search->repliesArrived({replyFrom("10.0.0.1", body)});
        }
        release.open();
        const int bound = int(MAX_QUEUED_REPLY_BYTES / BODY_SIZE);
        ASSERT_TRUE(eventually([&] { return delivered >= bound - 1; }));
        std::this_thread::sleep_for(200ms);  // room for more than the bound
        threads->stop();
        EXPECT_LE(delivered, bound + 1) << "of " << SENT << " replies of 1 MiB";
    }
}

// An asynchronous search has no end: what its queue dropped while its callback
// was blocked is traced once, when the search is let go.
TEST(AsyncSearch, TracesTheRepliesItsQueueDroppedWhenLetGo)
{
    auto threads = std::make_shared<CallbackThreads>();
    process::Latch entered;
    process::Latch release;
    std::atomic<int> delivered{0};
    auto search = std::make_shared<AsyncSearch>(threads, [&](uint8_t, const std::string&) {
        entered.open();
        release.waitOpen(std::chrono::minutes(1));
        ++delivered;
    });
    constexpr int SENT = 40;
    const auto body = [](int i) {
        std::string text = std::to_string(i);
        text.resize(1024 * 1024, 'x');
        return text;
    };
    search->repliesArrived({replyFrom("10.0.0.1", body(0))});
    ASSERT_TRUE(entered.waitOpen(std::chrono::minutes(1)));
    ReplyQueue likeItsQueue;  // what the search's queue takes while the first reply is out
    for (int i = 1; i < SENT; ++i) {
        search->repliesArrived({replyFrom("10.0.0.1", body(i))});
        likeItsQueue.push({replyFrom("10.0.0.1", body(i))});
    }
    const std::size_t dropped = likeItsQueue.dropped();
    ASSERT_GT(dropped, 0u);
    release.open();
    ASSERT_TRUE(eventually([&] { return delivered == int(SENT - dropped); }, 60000ms));
    threads->stop();
    chooseTraceDestination(int(TraceDestination::standardOutput));
    testing::internal::CaptureStdout();
    search.reset();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "search: " + std::to_string(dropped) + " replies dropped, memory bound reached\r\n");
}

// A receive thread routes into a search's queue under the search's lock, so a
// deliverer must not hold that lock while it frees the replies it delivered:
// here freeing the delivered reply routes another one from another thread.
TEST(CallbackSearches, DeliveredRepliesAreFreedWithoutTheQueuesLock)
{
    for (const auto& [name, makeSink] : CALLBACK_SINKS) {
        SCOPED_TRACE(name);
        auto threads = std::make_shared<CallbackThreads>();
        std::atomic<int> delivered{0};
        const std::shared_ptr<ReplySink> search = makeSink(threads, [&] { ++delivered; });
        auto routed = std::make_shared<process::Latch>();
        std::atomic<int> freedWhileRouting{-1};
        const auto routeWhileFreeing = [&, search, routed](const Reply* reply) {
            // Detached: with the lock held it would wait until this returns.
            std::thread([search, routed] {
                search->repliesArrived({replyFrom("10.0.0.2")});
                routed->open();
            }).detach();
            freedWhileRouting = routed->waitOpen(60s);
            delete reply;
        };
        search->repliesArrived({SharedReply(new Reply("{}", "10.0.0.1"), routeWhileFreeing)});
        ASSERT_TRUE(eventually([&] { return freedWhileRouting != -1 && delivered == 2; }, 120s));
        threads->stop();
        EXPECT_EQ(freedWhileRouting, 1) << "the reply was freed under the search's lock";
    }
}

// A deliverer lets each reply go as soon as its callback returns, not with the
// rest of the chunk it took: a callback that blocks keeps only its own reply.
TEST(CallbackSearches, EachReplyIsLetGoOnceDelivered)
{
    for (const auto& [name, makeSink] : CALLBACK_SINKS) {
        SCOPED_TRACE(name);
        auto threads = std::make_shared<CallbackThreads>();
        process::Latch routed;
        std::atomic<int> freed{0};
        std::atomic<int> delivered{0};
        std::vector<int> freedAtCall;  // written by the callbacks, which never overlap
        const std::shared_ptr<ReplySink> search = makeSink(threads, [&] {
            routed.waitOpen(std::chrono::minutes(1));
            freedAtCall.push_back(freed);
            ++delivered;
        });
        ReplyBatch batch;
        for (int i = 0; i < 3; ++i) {
            batch.emplace_back(new Reply("{\"n\":" + std::to_string(i) + "}", "10.0.0.1"),
                               [&freed](const Reply* reply) {
                                   ++freed;
                                   delete reply;
                               });
        }
        search->repliesArrived(batch);
        batch.clear();
        routed.open();
        ASSERT_TRUE(eventually([&] { return delivered == 3; }));
        threads->stop();
        EXPECT_EQ(freedAtCall, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(freed, 3);
    }
}

TEST(AsyncSearch, RequestErrorsArriveOnTheCallingThread)
{
    auto threads = std::make_shared<CallbackThreads>();
    std::thread::id calledOn;
    AsyncSearch search(threads, [&](uint8_t code, const std::string& text) {
        calledOn = std::this_thread::get_id();
        EXPECT_EQ(code, TK_ERR_INVALID_PARAM);
        EXPECT_EQ(text, "IP format error");
    });
    search.requestFailed(TK_ERR_INVALID_PARAM, "IP format error");
    EXPECT_EQ(calledOn, std::this_thread::get_id());
}

TEST(AsyncSearch, ACallbackThatEndsItsThreadEndsOnlyItsOwnSearch)
{
    auto threads = std::make_shared<CallbackThreads>();
    std::atomic<int> exiting{0};
    auto exits = std::make_shared<AsyncSearch>(threads, [&](uint8_t, const std::string&) {
        ++exiting;
        pthread_exit(nullptr);
    });
    std::atomic<int> other{0};
    auto lives = std::make_shared<AsyncSearch>(threads, [&](uint8_t, const std::string&) { ++other; });
    exits->repliesArrived({replyFrom("10.0.0.1")});
    exits->repliesArrived({replyFrom("10.0.0.2")});
    ASSERT_TRUE(eventually([&] { return exiting == 1; }));
    exits->repliesArrived({replyFrom("10.0.0.3")});
    lives->repliesArrived({replyFrom("10.0.0.4")});
    EXPECT_TRUE(eventually([&] { return other == 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(exiting, 1) << "a search whose callback ended its thread was called again";
    threads->stop();
}

// Searches that share a lane: their calls never overlap, and each search keeps
// its own arrival order.
TEST(CallbackLane, SearchesSharingALaneTakeTurnsInArrivalOrder)
{
    auto threads = std::make_shared<CallbackThreads>();
    auto lane = std::make_shared<CallbackLane>();
    std::atomic<int> running{0};
    std::atomic<int> overlaps{0};
    constexpr int SEARCHES = 4;
    constexpr int EACH = 300;
    std::vector<std::vector<std::string>> order(SEARCHES);  // read after stop
    std::atomic<int> count{0};
    std::vector<std::shared_ptr<AsyncSearch>> searches;
    for (int s = 0; s < SEARCHES; ++s) {
        searches.push_back(std::make_shared<AsyncSearch>(
            threads,
            [&, s](uint8_t, const std::string& text) {
                overlaps += running++ != 0;
                order[s].push_back(text);
                std::this_thread::yield();
                running--;
                ++count;
            },
            lane));
    }
    std::vector<std::vector<std::string>> expected(SEARCHES);
    for (int i = 0; i < EACH; ++i) {
        for (int s = 0; s < SEARCHES; ++s) {
            const std::string ip =
                "10." + std::to_string(s) + "." + std::to_string(i / 250) + "." + std::to_string(i % 250);
            expected[s].push_back(R"({"ip":")" + ip + R"("})");
            searches[s]->repliesArrived({replyFrom(ip)});
        }
    }
    ASSERT_TRUE(eventually([&] { return count == SEARCHES * EACH; }));
    threads->stop();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(order, expected);
}

// A request error of a search waits for the running callback of its lane; from
// inside that callback it runs at once.
TEST(CallbackLane, ARequestErrorWaitsForTheLanesRunningCallbackUnlessItComesFromIt)
{
    auto threads = std::make_shared<CallbackThreads>();
    auto lane = std::make_shared<CallbackLane>();
    process::Latch inCallback;
    process::Latch release;
    std::atomic<bool> callbackDone{false};
    std::atomic<bool> nestedErrorRan{false};
    std::shared_ptr<AsyncSearch> nested;
    auto running = std::make_shared<AsyncSearch>(
        threads,
        [&](uint8_t, const std::string&) {
            nested->requestFailed(TK_ERR_INVALID_PARAM, "IP format error");  // same thread: no wait
            inCallback.open();
            release.waitOpen(std::chrono::minutes(1));
            callbackDone = true;
        },
        lane);
    nested = std::make_shared<AsyncSearch>(
        threads, [&](uint8_t, const std::string&) { nestedErrorRan = true; }, lane);
    running->repliesArrived({replyFrom("10.0.0.1")});
    ASSERT_TRUE(inCallback.waitOpen(60s));
    EXPECT_TRUE(nestedErrorRan);
    std::atomic<bool> errorSawCallbackDone{false};
    AsyncSearch failing(
        threads, [&](uint8_t, const std::string&) { errorSawCallbackDone = callbackDone.load(); }, lane);
    std::thread opener([&] {
        std::this_thread::sleep_for(100ms);
        release.open();
    });
    failing.requestFailed(TK_ERR_INVALID_PARAM, "IP format error");
    opener.join();
    EXPECT_TRUE(errorSawCallbackDone) << "the request error ran beside the function's running callback";
    threads->stop();
}

// Calls that overlapped one another, counted by the calls themselves.
struct OverlapCount {
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};

    void enter()
    {
        const int now = ++running;
        int most = mostAtOnce;
        while (now > most && !mostAtOnce.compare_exchange_weak(most, now)) {
        }
    }
    void leave() { --running; }
};

// A lane outlives a set of callback threads, as across a shutdown and a
// restart: new threads serve it, and request errors run, only once the call
// that the stopped threads were running has returned; the stopped threads'
// searches get no call after that.
TEST(CallbackLane, NewThreadsServeTheLaneOnceTheStoppedThreadsCallReturned)
{
    auto lane = std::make_shared<CallbackLane>();
    auto oldThreads = std::make_shared<CallbackThreads>();
    OverlapCount count;
    process::Latch inOldCall;
    process::Latch anotherCalled;
    std::atomic<int> oldCalls{0};
    auto old = std::make_shared<AsyncSearch>(
        oldThreads,
        [&](uint8_t, const std::string&) {
            count.enter();
            ++oldCalls;
            inOldCall.open();
            // Holds on until another call comes in (which must not happen while
            // it runs), at most a second.
            anotherCalled.waitOpen(1000ms);
            count.leave();
        },
        lane);
    old->repliesArrived({replyFrom("10.0.0.1")});
    ASSERT_TRUE(inOldCall.waitOpen(5000ms));
    old->repliesArrived({replyFrom("10.0.0.2")});
    std::thread stopper([&] { oldThreads->stop(); });
    ASSERT_TRUE(eventually([&] { return oldThreads->stopped(); }));

    auto newThreads = std::make_shared<CallbackThreads>();
    std::atomic<int> newCalls{0};
    const auto another = [&](uint8_t, const std::string&) {
        count.enter();
        anotherCalled.open();
        ++newCalls;
        count.leave();
    };
    auto fresh = std::make_shared<AsyncSearch>(newThreads, another, lane);
    fresh->repliesArrived({replyFrom("10.0.0.3")});
    AsyncSearch failing(newThreads, another, lane);
    std::thread host([&] { failing.requestFailed(TK_ERR_INVALID_PARAM, "IP format error"); });
    host.join();
    stopper.join();
    EXPECT_TRUE(eventually([&] { return newCalls == 2; }));
    newThreads->stop();
    EXPECT_EQ(count.mostAtOnce, 1) << "the lane ran two calls at once";
    EXPECT_EQ(oldCalls, 1) << "a search of stopped threads was called after their stop";
}

}  // namespace
