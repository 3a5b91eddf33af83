#include "delivery.h"

#include <atomic>
#include <chrono>
#include <list>
#include <utility>

#include "commondefine.h"
#include "librarypin.h"

namespace {

constexpr auto CALLBACK_THREAD_IDLE_LIFETIME = std::chrono::seconds(1);
// An idle callback thread keeps its reference on the library this long: a host
// that searches again at once (asking devices one by one) pays neither for
// taking it nor for the thread that lets it go, and an unload still waits for
// no more than the gaps between replies.
constexpr auto REFERENCE_KEPT_IDLE = std::chrono::milliseconds(5);
// Longer than a round trip on a local network, short enough that a search whose
// answers come later (or never) costs little processor time.
constexpr auto WATCH_FOR_WORK = std::chrono::microseconds(200);
// Taking the library reference takes microseconds; a thread still at it after
// this long waits for a loader that is unloading us.
constexpr auto PINNING_GRACE = std::chrono::milliseconds(100);

thread_local bool runningTask = false;

}  // namespace

struct CallbackThreads::Worker {
    std::thread thread;
    bool ended = false;
    bool pinning = false;  // in pinLibrary
    bool busy = false;     // took work; holds pin until idle for REFERENCE_KEPT_IDLE
    bool inTask = false;   // running a task: maybe host code
    LibraryPin pin = nullptr;
};

struct CallbackThreads::State {
    std::mutex mutex;  // guards everything below but the lanes and the atomics
    std::condition_variable wake;
    std::condition_variable pinned;  // a worker left pinLibrary
    std::deque<Task> tasks;
    std::list<std::shared_ptr<Worker>> workers;
    std::size_t idle = 0;  // waiting on wake
    std::atomic<bool> stopping{false};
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
        std::list<std::shared_ptr<Worker>> ended;
        for (auto it = workers.begin(); it != workers.end();) {
            auto next = std::next(it);
            if ((*it)->ended) {
                ended.splice(ended.end(), workers, it);
            }
            it = next;
        }
        lock.unlock();
        for (const std::shared_ptr<Worker>& worker : ended) {
            worker->thread.join();
        }
        lock.lock();
    }

    // Before the worker's first task after being idle. False once the library
    // is being unloaded or the process ends: the worker must run no host code.
    bool takePin(std::unique_lock<std::mutex>& lock, Worker& worker)
    {
        worker.pinning = true;
        lock.unlock();
        const std::optional<LibraryPin> pin = pinLibrary();
        lock.lock();
        worker.pinning = false;
        pinned.notify_all();
        if (!pin) {
            return false;
        }
        worker.pin = *pin;
        worker.busy = true;
        return true;
    }

    // When the worker runs out of work, or ends.
    void dropPin(std::unique_lock<std::mutex>& lock, Worker& worker)
    {
        worker.busy = false;
        const LibraryPin pin = std::exchange(worker.pin, nullptr);
        lock.unlock();
        unpinLibrary(pin);
        lock.lock();
    }

    bool anyPinning() const
    {
        for (const std::shared_ptr<Worker>& worker : workers) {
            if (worker->pinning) {
                return true;
            }
        }
        return false;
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

bool CallbackThreads::stopped() const
{
    return m_state->stopping.load(std::memory_order_acquire);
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
        auto worker = std::make_shared<Worker>();
        m_state->workers.push_back(worker);
        worker->thread = std::thread(&CallbackThreads::work, m_state, worker);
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
    end(true);
}

void CallbackThreads::leave()
{
    end(false);
}

void CallbackThreads::end(bool waitForRunning)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    m_state->stopping = true;
    m_state->watchEnd.store(true, std::memory_order_release);
    std::deque<Task> dropped = std::move(m_state->tasks);
    m_state->wake.notify_all();
    // A thread that cannot take its reference waits for a loader that is
    // unloading us (this very destructor); it has run no host code yet.
    if (!m_state->pinned.wait_for(lock, PINNING_GRACE, [&] { return !m_state->anyPinning(); })) {
        for (const std::shared_ptr<Worker>& worker : m_state->workers) {
            if (worker->pinning) {
                cancelWhilePinning(worker->thread);
            }
        }
    }
    std::list<std::shared_ptr<Worker>> workers = std::exchange(m_state->workers, {});
    std::list<std::shared_ptr<Worker>> left;
    if (!waitForRunning) {
        for (auto it = workers.begin(); it != workers.end();) {
            auto next = std::next(it);
            if ((*it)->inTask) {
                left.splice(left.end(), workers, it);
            }
            it = next;
        }
    }
    lock.unlock();
    dropped.clear();
    for (const std::shared_ptr<Worker>& worker : left) {
        worker->thread.detach();
    }
    for (const std::shared_ptr<Worker>& worker : workers) {
        if (worker->thread.get_id() == std::this_thread::get_id()) {
            worker->thread.detach();  // a task that ends the process: it cannot wait for itself
        } else {
            worker->thread.join();
        }
    }
}

void CallbackThreads::work(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& worker)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // Also when a task ends this thread by a forced unwind.
    struct EndMark {
        State& state;
        Worker& worker;
        std::unique_lock<std::mutex>& lock;
        ~EndMark()
        {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            if (worker.busy) {
                state.dropPin(lock, worker);
            }
            worker.pinning = false;
            worker.ended = true;
            state.pinned.notify_all();
        }
    } endMark{*state, *worker, lock};

    while (!state->stopping) {
        if (!state->tasks.empty()) {
            if (!worker->busy) {
                if (!state->takePin(lock, *worker)) {
                    return;
                }
                continue;  // the work may be gone, or stop have come, meanwhile
            }
            Task task = std::move(state->tasks.front());
            state->tasks.pop_front();
            worker->inTask = true;
            lock.unlock();
            runningTask = true;
            task();
            runningTask = false;
            task = nullptr;
            lock.lock();
            worker->inTask = false;
            continue;
        }
        if (state->watchWanted) {
            state->watchWanted = false;
            state->watch(lock);
            continue;
        }
        ++state->idle;
        const bool woken =
            state->wake.wait_for(lock, worker->busy ? REFERENCE_KEPT_IDLE : CALLBACK_THREAD_IDLE_LIFETIME,
                                 [&] { return state->stopping || !state->tasks.empty() || state->watchWanted; });
        --state->idle;
        if (woken) {
            continue;
        }
        if (!worker->busy) {
            return;
        }
        state->dropPin(lock, *worker);
    }
}

namespace {

bool sameThreads(const std::weak_ptr<CallbackThreads>& a, const std::weak_ptr<CallbackThreads>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

bool stillRunning(const std::weak_ptr<CallbackThreads>& threads)
{
    const std::shared_ptr<CallbackThreads> running = threads.lock();
    return running && !running->stopped();
}

}  // namespace

void CallbackLane::schedule(std::shared_ptr<LaneSearch> search)
{
    std::deque<std::shared_ptr<LaneSearch>> dropped;  // let go after the lock
    std::shared_ptr<CallbackThreads> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_turns.push_back(std::move(search));
        if (m_taken) {
            return;
        }
        threads = nextThreads(dropped);
        m_taken = threads != nullptr;
    }
    if (threads) {
        postServe(threads);
    }
}

void CallbackLane::runAlone(const std::function<void()>& call)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_runner == std::this_thread::get_id()) {
        lock.unlock();
        call();
        return;
    }
    ++m_waitingCallers;
    m_free.wait(lock, [&] { return !m_taken; });
    --m_waitingCallers;
    m_taken = true;
    m_runner = std::this_thread::get_id();
    lock.unlock();
    // Also when the call ends this thread by a forced unwind.
    struct GiveUp {
        CallbackLane& lane;
        ~GiveUp() { lane.giveUp(); }
    } giveUp{*this};
    call();
}

// Serves the turns of searches delivered on threads, the threads this runs on.
void CallbackLane::serve(const std::weak_ptr<CallbackThreads>& threads)
{
    struct GiveUp {
        CallbackLane& lane;
        ~GiveUp() { lane.giveUp(); }
    } giveUp{*this};
    std::unique_lock<std::mutex> lock(m_mutex);
    m_runner = std::this_thread::get_id();
    while (!m_turns.empty() && m_waitingCallers == 0 && sameThreads(m_turns.front()->threads(), threads) &&
           stillRunning(threads)) {
        std::shared_ptr<LaneSearch> search = std::move(m_turns.front());
        m_turns.pop_front();
        lock.unlock();
        const bool more = search->deliverQueued();
        lock.lock();
        if (more) {
            m_turns.push_back(std::move(search));
        }
    }
}

void CallbackLane::giveUp()
{
    std::deque<std::shared_ptr<LaneSearch>> dropped;  // let go after the lock
    std::shared_ptr<CallbackThreads> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_runner = std::thread::id();
        if (m_waitingCallers > 0) {
            m_taken = false;
            m_free.notify_all();
            return;
        }
        threads = nextThreads(dropped);
        m_taken = threads != nullptr;
    }
    if (threads) {
        postServe(threads);
    }
}

std::shared_ptr<CallbackThreads> CallbackLane::nextThreads(std::deque<std::shared_ptr<LaneSearch>>& dropped)
{
    // The turns of a search whose threads have stopped (a shutdown) are not
    // served: its callbacks are not called any more.
    while (!m_turns.empty()) {
        std::shared_ptr<CallbackThreads> threads = m_turns.front()->threads().lock();
        if (threads && !threads->stopped()) {
            return threads;
        }
        dropped.push_back(std::move(m_turns.front()));
        m_turns.pop_front();
    }
    return nullptr;
}

void CallbackLane::postServe(const std::shared_ptr<CallbackThreads>& threads)
{
    // A task that stop drops before it runs hands the lane on all the same.
    struct Ticket {
        explicit Ticket(std::shared_ptr<CallbackLane> served) : lane(std::move(served)) {}
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;
        std::shared_ptr<CallbackLane> lane;
        bool served = false;
        ~Ticket()
        {
            if (!served) {
                lane->giveUp();
            }
        }
    };
    auto ticket = std::make_shared<Ticket>(shared_from_this());
    const std::weak_ptr<CallbackThreads> servedBy = threads;
    threads->post([ticket, servedBy] {
        ticket->served = true;
        ticket->lane->serve(servedBy);
    });
}

AsyncSearch::AsyncSearch(const std::weak_ptr<CallbackThreads>& threads, SearchCallback callBack,
                         std::shared_ptr<CallbackLane> lane, const void* hostCallback)
    : LaneSearch(threads), m_callBack(std::move(callBack)), m_hostCallback(hostCallback), m_lane(std::move(lane))
{
}

AsyncSearch::~AsyncSearch()
{
    traceDroppedReplies(m_queue.dropped());
}

void AsyncSearch::requestFailed(uint8_t code, const std::string& text)
{
    m_lane->runAlone([&] { invokeQuietly(m_callBack, code, text); });
}

void AsyncSearch::repliesArrived(ReplyBatch replies)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_abandoned || !m_queue.push(std::move(replies)) || m_scheduled) {
            return;
        }
        m_scheduled = true;
    }
    m_lane->schedule(shared_from_this());
}

bool AsyncSearch::deliverQueued()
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

    // One turn delivers the replies queued when it began, a chunk at a time.
    std::unique_lock<std::mutex> lock(m_mutex);
    for (std::size_t due = m_queue.size(); due > 0 && !m_queue.empty();) {
        std::deque<SharedReply> chunk = m_queue.takeChunk(due);
        due -= chunk.size();
        lock.unlock();
        // Each reply is let go as soon as it is delivered, while its memory is
        // still in this processor's cache, and before the lock is taken again:
        // the receive threads route into this queue under it.
        for (; !chunk.empty(); chunk.pop_front()) {
            invokeQuietly(m_callBack, TK_OK, chunk.front()->description());
        }
        lock.lock();
    }
    abandonOnUnwind.returned = true;
    m_scheduled = !m_queue.empty();
    return m_scheduled;
}
