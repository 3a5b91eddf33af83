#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

#include "udp/reply.h"

// The threads that run host callbacks, so that no host code runs on a receive
// thread or under the coordinator's lock. A thread is started when work is
// posted and none is idle, and ends after CALLBACK_THREAD_IDLE_LIFETIME without
// work, so a managed runtime that waits for the threads which called into it is
// never kept waiting for long. A task that never returns holds only its own thread.
class CallbackThreads {
public:
    using Task = std::function<void()>;

    CallbackThreads();
    // Calls stop.
    ~CallbackThreads();
    CallbackThreads(const CallbackThreads&) = delete;
    CallbackThreads& operator=(const CallbackThreads&) = delete;

    // Runs task on one of the threads, as soon as one is free or can be started.
    // After stop, drops it.
    void post(Task task);
    // Work is likely soon (a search was sent): an idle thread wakes now and
    // watches for it for up to WATCH_FOR_WORK instead of sleeping, so the wake-up
    // overlaps the network round trip. Starts no thread.
    void expectWork();
    // Drops the tasks not yet started and waits for the running ones to return
    // (not for the calling thread's own task).
    void stop();

    // True on a thread of ours while it runs a task.
    static bool onCallbackThread();

private:
    struct State;
    static void work(const std::shared_ptr<State>& state);
    std::shared_ptr<State> m_state;
};

// Beyond this many threads, tasks wait for a free one: only when that many
// searches' callbacks are blocked at once.
constexpr std::size_t MAX_CALLBACK_THREADS = 64;

// A search whose descriptions go to a callback on the callback threads: one at a
// time and in the order their replies arrived. Request errors go to the callback
// on the searching thread, before the search call returns. A callback that ends
// its own thread (pthread_exit, an exiting interpreter) ends the deliveries.
class AsyncSearch : public ReplySink, public std::enable_shared_from_this<AsyncSearch> {
public:
    // hostCallback: what the host passed, to tell its searches apart (may be null).
    AsyncSearch(std::weak_ptr<CallbackThreads> threads, SearchCallback callBack, const void* hostCallback = nullptr);

    void requestFailed(uint8_t code, const std::string& text) override;
    void replyArrived(const SharedReply& reply) override;
    const void* hostCallback() const override { return m_hostCallback; }

private:
    void deliverQueued();

    const std::weak_ptr<CallbackThreads> m_threads;
    const SearchCallback m_callBack;
    const void* const m_hostCallback;
    std::mutex m_mutex;  // guards the two below
    ReplyQueue m_queue;
    bool m_scheduled = false;  // a task of this search is posted or running
    bool m_abandoned = false;  // a callback ended its thread: deliver nothing more
};
