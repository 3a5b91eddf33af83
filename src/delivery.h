#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "reply.h"

// The threads that run host callbacks, so that no host code runs on a receive
// thread or under the coordinator's lock. A thread is started when work is
// posted and none is idle, and ends after CALLBACK_THREAD_IDLE_LIFETIME without
// work, so a managed runtime that waits for the threads which called into it is
// never kept waiting for long. A task that never returns holds only its own thread.
// When the library can be unloaded, the threads run tasks only while they hold
// a reference on it (librarypin.h), so unloading never waits for host code. The
// reference is taken on a host thread only (keepLibraryLoaded, holdLibrary) and
// let go by a keeper thread, which runs no host code, once nothing keeps it; a
// task posted after that waits for the next one.
class CallbackThreads {
public:
    using Task = std::function<void()>;
    using Clock = std::chrono::steady_clock;

    // holdsLibrary: the library can be unloaded (libraryCanBeUnloaded), so tasks
    // run only under a reference on it. Otherwise they always run.
    explicit CallbackThreads(bool holdsLibrary = false);
    // Calls stop.
    ~CallbackThreads();
    CallbackThreads(const CallbackThreads&) = delete;
    CallbackThreads& operator=(const CallbackThreads&) = delete;

    // Runs task on one of the threads, as soon as one is free or can be started
    // and the reference is held. After stop, drops it.
    void post(Task task);
    // Work is likely soon (a search was sent): an idle thread wakes now and
    // watches for it for up to WATCH_FOR_WORK instead of sleeping, so the wake-up
    // overlaps the network round trip. Starts no thread.
    void expectWork();
    // On a host thread, or in a task: tasks may run for at least span from now,
    // under the reference, taken on this thread when none is held. The keeper
    // lets it go once nothing keeps it: no task waits or runs, no hold is left,
    // the last span is over and the last task ended REFERENCE_KEPT_IDLE ago.
    void keepLibraryLoaded(Clock::duration span);
    // The same (host thread, or task) until the returned hold is let go, on
    // any thread.
    std::shared_ptr<void> holdLibrary();
    // On any thread, since it never takes the reference: a hold while the
    // reference is held, for span after the hold is let go; null otherwise.
    std::shared_ptr<void> holdLibraryIfHeld(Clock::duration span);
    // Whether the threads hold their reference now.
    bool holdingLibrary() const;
    // Drops the tasks not yet started and waits for the running ones to return
    // (not for the calling thread's own task).
    void stop();
    // Like stop, for the library's destructor, where a thread still running a
    // task means the process is ending (an unload would have found the library
    // held): such threads are left to the process's end instead of waited for;
    // idle ones are waited for, as by stop.
    void leave();
    bool stopped() const;

    // True on a thread of ours while it runs a task.
    static bool onCallbackThread();

private:
    struct State;
    struct Worker;
    void end(bool waitForRunning);
    // Takes the reference when none is held; false once stopped.
    bool takeReference(std::unique_lock<std::mutex>& lock);
    // Under the lock: one more hold, span beyond it.
    std::shared_ptr<void> newHold(Clock::duration span);
    static void work(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& worker);
    std::shared_ptr<State> m_state;
};

// Beyond this many threads, tasks wait for a free one: only when that many
// searches' callbacks are blocked at once.
constexpr std::size_t MAX_CALLBACK_THREADS = 64;

// A search whose replies a lane delivers, a batch per turn, on its callback threads.
class LaneSearch {
public:
    explicit LaneSearch(std::weak_ptr<CallbackThreads> threads) : m_threads(std::move(threads)) {}
    virtual ~LaneSearch() = default;
    // Delivers the replies queued so far, in the lane's turn. False when none
    // came meanwhile: the search then waits for its next reply.
    virtual bool deliverQueued() = 0;
    const std::weak_ptr<CallbackThreads>& threads() const { return m_threads; }

private:
    const std::weak_ptr<CallbackThreads> m_threads;
};

// Callbacks that must never overlap: the searches that share a lane take turns,
// a batch of replies each, on one callback thread at a time, so each keeps its
// arrival order. All searches of the fixed API share one lane for the life of
// the process, as when one lock guarded every callback: a host whose callbacks
// share state without a lock stays correct. The lane outlives a set of callback
// threads: after a shutdown and a restart, the new threads serve it only once
// the call that the old ones were running has returned.
class CallbackLane : public std::enable_shared_from_this<CallbackLane> {
public:
    // search has replies queued: its turn comes after those already waiting.
    void schedule(std::shared_ptr<LaneSearch> search);
    // Runs call on this thread once no other callback of the lane runs; at once
    // when this thread is the one running a callback of the lane (a callback
    // that starts a search).
    void runAlone(const std::function<void()>& call);

private:
    void serve(const std::weak_ptr<CallbackThreads>& threads);
    // The runner is done: the lane goes to a waiting caller, or to a new task
    // for the next turn.
    void giveUp();
    // Under m_mutex: the threads that serve the first turn, after dropping the
    // turns whose threads have stopped (into dropped, to be let go without the
    // lock). Null when no turn is left.
    std::shared_ptr<CallbackThreads> nextThreads(std::deque<std::shared_ptr<LaneSearch>>& dropped);
    void postServe(const std::shared_ptr<CallbackThreads>& threads);

    std::mutex m_mutex;  // guards everything below
    std::condition_variable m_free;
    std::deque<std::shared_ptr<LaneSearch>> m_turns;
    bool m_taken = false;  // a task serves the turns, or a caller runs a callback
    std::thread::id m_runner;
    std::size_t m_waitingCallers = 0;
};

// A search whose descriptions go to a callback on the callback threads: one at a
// time and in the order their replies arrived, in its lane (CallbackLane).
// Request errors go to the callback on the searching thread, before the search
// call returns. A callback that ends its own thread (pthread_exit, an exiting
// interpreter) ends the deliveries.
class AsyncSearch : public ReplySink, public LaneSearch, public std::enable_shared_from_this<AsyncSearch> {
public:
    // lane: the searches whose callbacks must not overlap with this one's.
    // hostCallback: what the host passed, to tell its searches apart (may be null).
    AsyncSearch(const std::weak_ptr<CallbackThreads>& threads, SearchCallback callBack,
                std::shared_ptr<CallbackLane> lane = std::make_shared<CallbackLane>(),
                const void* hostCallback = nullptr);
    // It has no end: the replies its queue dropped are traced when it is let go.
    ~AsyncSearch() override;

    void requestFailed(uint8_t code, const std::string& text) override;
    void repliesArrived(ReplyBatch replies) override;
    const void* hostCallback() const override { return m_hostCallback; }

    bool deliverQueued() override;

private:
    const SearchCallback m_callBack;
    const void* const m_hostCallback;
    const std::shared_ptr<CallbackLane> m_lane;
    std::mutex m_mutex;  // guards the three below
    ReplyQueue m_queue;
    bool m_scheduled = false;  // it has a turn in its lane, waiting or running
    bool m_abandoned = false;  // a callback ended its thread: deliver nothing more
};
