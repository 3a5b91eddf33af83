#include "delivery.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <list>
#include <thread>
#include <utility>

#include "commondefine.h"

namespace {

constexpr auto CALLBACK_THREAD_IDLE_LIFETIME = std::chrono::seconds(1);
// Longer than a round trip on a local network, short enough that a search whose
// answers come later (or never) costs little processor time.
constexpr auto WATCH_FOR_WORK = std::chrono::microseconds(200);

thread_local bool runningTask = false;

}  // namespace

struct CallbackThreads::State {
    struct Worker {
        std::thread thread;
        bool ended = false;
    };

    std::mutex mutex;  // guards everything below
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::list<Worker> workers;
    std::size_t idle = 0;  // waiting on wake
    bool stopping = false;
    bool watchWanted = false;           // expectWork asked for a watching thread
    std::size_t watching = 0;           // threads watching: they see posts without a wake-up
    std::atomic<bool> watchEnd{false};  // a task was posted for a watcher, or stop

    // Watches, with the lock released, until watchEnd or the time is up.
    void watch(std::unique_lock<std::mutex>& lock)
    {
        ++watching;
        lock.unlock();
        const auto until = std::chrono::steady_clock::now() + WATCH_FOR_WORK;
        while (!watchEnd.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();  // gives the processor to any other thread that waits for it
        }
        lock.lock();
        if (--watching == 0) {
            watchEnd.store(false, std::memory_order_relaxed);
        }
    }

    // Joins the threads that have left work(); they are past every lock of ours.
    void reapEnded(std::unique_lock<std::mutex>& lock)
    {
        std::list<Worker> ended;
        for (auto it = workers.begin(); it != workers.end();) {
            auto next = std::next(it);
            if (it->ended) {
                ended.splice(ended.end(), workers, it);
            }
            it = next;
        }
        lock.unlock();
        for (Worker& worker : ended) {
            worker.thread.join();
        }
        lock.lock();
    }

    void markEnded()
    {
        for (Worker& worker : workers) {
            if (worker.thread.get_id() == std::this_thread::get_id()) {
                worker.ended = true;
            }
        }
    }
};

CallbackThreads::CallbackThreads() : m_state(std::make_shared<State>()) {}

CallbackThreads::~CallbackThreads()
{
    stop();
}

bool CallbackThreads::onCallbackThread()
{
    return runningTask;
}

void CallbackThreads::post(Task task)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (m_state->stopping) {
        return;
    }
    m_state->tasks.push_back(std::move(task));
    if (m_state->tasks.size() <= m_state->watching) {
        m_state->watchEnd.store(true, std::memory_order_release);
        return;
    }
    if (m_state->tasks.size() <= m_state->watching + m_state->idle) {
        m_state->wake.notify_one();
        return;
    }
    m_state->reapEnded(lock);
    if (m_state->workers.size() < MAX_CALLBACK_THREADS) {
        m_state->workers.emplace_back();
        m_state->workers.back().thread = std::thread(&CallbackThreads::work, m_state);
    }
}

void CallbackThreads::expectWork()
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    if (!m_state->stopping && !m_state->watchWanted && m_state->watching == 0 && m_state->idle > 0 &&
        m_state->tasks.empty()) {
        m_state->watchWanted = true;
        m_state->wake.notify_one();
    }
}

void CallbackThreads::stop()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
    m_state->watchEnd.store(true, std::memory_order_release);
    std::deque<Task> dropped = std::move(m_state->tasks);
    std::list<State::Worker> workers = std::move(m_state->workers);
    m_state->wake.notify_all();
    lock.unlock();
    dropped.clear();
    for (State::Worker& worker : workers) {
        if (worker.thread.get_id() == std::this_thread::get_id()) {
            worker.thread.detach();  // a task that ends the process: it cannot wait for itself
        } else {
            worker.thread.join();
        }
    }
}

void CallbackThreads::work(const std::shared_ptr<State>& state)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // Also when a task ends this thread by a forced unwind.
    struct EndMark {
        State& state;
        std::unique_lock<std::mutex>& lock;
        ~EndMark()
        {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            state.markEnded();
        }
    } endMark{*state, lock};

    while (!state->stopping) {
        if (state->tasks.empty() && state->watchWanted) {
            state->watchWanted = false;
            state->watch(lock);
            continue;
        }
        if (state->tasks.empty()) {
            ++state->idle;
            const bool woken = state->wake.wait_for(lock, CALLBACK_THREAD_IDLE_LIFETIME, [&] {
                return state->stopping || !state->tasks.empty() || state->watchWanted;
            });
            --state->idle;
            if (!woken) {
                return;
            }
            continue;
        }
        Task task = std::move(state->tasks.front());
        state->tasks.pop_front();
        lock.unlock();
        runningTask = true;
        task();
        runningTask = false;
        task = nullptr;
        lock.lock();
    }
}

AsyncSearch::AsyncSearch(std::weak_ptr<CallbackThreads> threads, SearchCallback callBack, const void* hostCallback)
    : m_threads(std::move(threads)), m_callBack(std::move(callBack)), m_hostCallback(hostCallback)
{
}

void AsyncSearch::requestFailed(uint8_t code, const std::string& text)
{
    invokeQuietly(m_callBack, code, text);
}

void AsyncSearch::replyArrived(const SharedReply& reply)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_abandoned || !m_queue.push(reply) || m_scheduled) {
            return;
        }
        m_scheduled = true;
    }
    if (const std::shared_ptr<CallbackThreads> threads = m_threads.lock()) {
        threads->post([self = shared_from_this()] { self->deliverQueued(); });
    }
}

void AsyncSearch::deliverQueued()
{
    // A callback that ended its thread by a forced unwind came from a host that
    // refuses calls, an interpreter that is exiting; calling it again could
    // reach the interpreter after it is gone, so this search delivers no more.
    struct AbandonOnUnwind {
        AsyncSearch& search;
        bool returned = false;
        ~AbandonOnUnwind()
        {
            if (!returned) {
                std::lock_guard<std::mutex> lock(search.m_mutex);
                search.m_abandoned = true;
                search.m_queue.takeAll();
            }
        }
    } abandonOnUnwind{*this};

    for (;;) {
        std::deque<SharedReply> replies;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            replies = m_queue.takeAll();
            if (replies.empty()) {
                m_scheduled = false;
                abandonOnUnwind.returned = true;
                return;
            }
        }
        for (const SharedReply& reply : replies) {
            invokeQuietly(m_callBack, TK_OK, reply->description());
        }
    }
}
