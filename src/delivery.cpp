#include "delivery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <utility>

#include "commondefine.h"
#include "librarypin.h"

namespace {

constexpr auto CALLBACK_THREAD_IDLE_LIFETIME = std::chrono::seconds(1);
// The library stays loaded this long after the last task: a host that searches
// again at once (asking devices one by one) pays neither for taking the
// reference again nor for the thread that lets it go.
constexpr auto REFERENCE_KEPT_IDLE = std::chrono::milliseconds(5);
// Longer than a round trip on a local network, short enough that a search whose
// answers come later (or never) costs little processor time.
constexpr auto WATCH_FOR_WORK = std::chrono::microseconds(200);

thread_local bool runningTask = false;

}  // namespace

struct CallbackThreads::Worker {
    std::thread thread;
    bool ended = false;
    bool inTask = false;  // running a task: maybe host code
};

struct CallbackThreads::State {
    explicit State(bool holdsLibrary) : gated(holdsLibrary) {}

    std::mutex mutex;  // guards everything below but the lanes and the atomics
    std::condition_variable wake;
    std::deque<Task> tasks;
    std::list<std::shared_ptr<Worker>> workers;
    std::size_t idle = 0;     // waiting on wake
    std::size_t running = 0;  // tasks running
    std::atomic<bool> stopping{false};
    bool watchWanted = false;           // expectWork asked for a watching thread
    std::size_t watching = 0;           // threads watching: they see posts without a wake-up
    std::atomic<bool> watchEnd{false};  // a task was posted for a watcher, or stop

    // The library's reference, one for all the threads.
    const bool gated;  // tasks run only while it is held
    bool pinned = false;
    LibraryPin pin = nullptr;
    std::size_t holds = 0;        // holdLibrary's, not let go yet
    Clock::time_point keptUntil;  // the latest span, or the last task's end and REFERENCE_KEPT_IDLE
    // Lets the reference go once nothing keeps it. A thread that runs no host
    // code: the threads that do end after their idle lifetime, so that a managed
    // runtime that waits at exit for the threads which called into it is not
    // kept waiting for the reference.
    std::thread keeper;
    bool keeping = false;  // the keeper runs
    std::condition_variable keeperWake;

    bool mayRun() const { return pinned || !gated; }
    bool runnable() const { return !tasks.empty() && mayRun(); }
    // Nothing but time keeps the reference.
    bool onlyTimeKeepsIt() const { return pinned && holds == 0 && running == 0 && tasks.empty(); }

    // Watches, with the lock released, until watchEnd or the time is up.
    void watch(std::unique_lock<std::mutex>& lock)
    {
        ++watching;
        lock.unlock();
        const auto until = Clock::now() + WATCH_FOR_WORK;
        while (!watchEnd.load(std::memory_order_acquire) && Clock::now() < until) {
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

    void startWorker(const std::shared_ptr<State>& self)
    {
        auto worker = std::make_shared<Worker>();
        workers.push_back(worker);
        worker->thread = std::thread(&CallbackThreads::work, self, worker);
    }

    // A task ended: the keeper may be waiting for the last to.
    void taskEnded()
    {
        --running;
        keptUntil = std::max(keptUntil, Clock::now() + REFERENCE_KEPT_IDLE);
        if (onlyTimeKeepsIt()) {
            keeperWake.notify_one();
        }
    }

    // The keeper's life: until it lets the reference go, or stop.
    void keep()
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping && pinned) {
            if (!onlyTimeKeepsIt()) {
                keeperWake.wait(lock, [this] { return stopping || !pinned || onlyTimeKeepsIt(); });
            } else if (Clock::now() < keptUntil) {
                keeperWake.wait_until(lock, keptUntil, [this] { return stopping || !onlyTimeKeepsIt(); });
            } else {
                dropReference(lock);
            }
        }
        keeping = false;
    }

    // The runnable tasks get threads: watching, idle or new ones.
    void serveTasks(const std::shared_ptr<State>& self, std::unique_lock<std::mutex>& lock)
    {
        if (!runnable()) {
            return;
        }
        if (tasks.size() <= watching) {
            watchEnd.store(true, std::memory_order_release);
            return;
        }
        if (tasks.size() == watching + 1) {
            wake.notify_one();
        } else {
            wake.notify_all();
        }
        if (tasks.size() <= watching + idle) {
            return;
        }
        reapEnded(lock);
        for (std::size_t wanted = tasks.size() - watching - idle; wanted > 0 && workers.size() < MAX_CALLBACK_THREADS;
             --wanted) {
            startWorker(self);
        }
    }

    // Lets the reference go; the thread runs on in our code, which the
    // reference's last holder would unload only after joining it.
    void dropReference(std::unique_lock<std::mutex>& lock)
    {
        pinned = false;
        const LibraryPin dropped = std::exchange(pin, nullptr);
        lock.unlock();
        unpinLibrary(dropped);
        lock.lock();
    }
};

CallbackThreads::CallbackThreads(bool holdsLibrary) : m_state(std::make_shared<State>(holdsLibrary)) {}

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
    // Without the reference, it waits for a host thread to take it.
    m_state->serveTasks(m_state, lock);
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

bool CallbackThreads::takeReference(std::unique_lock<std::mutex>& lock)
{
    State& state = *m_state;
    if (state.stopping) {
        return false;
    }
    if (!state.gated || state.pinned) {
        return true;
    }
    // Not under our lock: the loader's may be held by a thread that waits for it.
    lock.unlock();
    LibraryPin taken = pinLibrary();
    lock.lock();
    if (!state.pinned && !state.stopping) {
        state.pin = std::exchange(taken, nullptr);
        state.pinned = true;
    }
    if (taken) {  // another thread took it meanwhile, or stop came
        lock.unlock();
        unpinLibrary(taken);
        lock.lock();
    }
    if (state.stopping) {
        return false;
    }
    // Threads to run what waited, and one to let the reference go.
    state.serveTasks(m_state, lock);
    if (!state.keeping) {
        state.keeping = true;
        std::thread ended = std::exchange(state.keeper, std::thread(&State::keep, m_state));
        if (ended.joinable()) {
            lock.unlock();
            ended.join();  // it let the last reference go, and has left or is leaving keep()
            lock.lock();
        }
    }
    return true;
}

void CallbackThreads::keepLibraryLoaded(Clock::duration span)
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    if (takeReference(lock)) {
        m_state->keptUntil = std::max(m_state->keptUntil, Clock::now() + span);
    }
}

std::shared_ptr<void> CallbackThreads::newHold(Clock::duration span)
{
    ++m_state->holds;
    // Points at the state it keeps alive: not null, so that it reads as a hold.
    return std::shared_ptr<void>(m_state.get(), [state = m_state, span](void*) {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->keptUntil = std::max(state->keptUntil, Clock::now() + span);
        if (--state->holds == 0) {
            state->keeperWake.notify_one();
        }
    });
}

std::shared_ptr<void> CallbackThreads::holdLibrary()
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    return takeReference(lock) ? newHold(Clock::duration::zero()) : nullptr;
}

std::shared_ptr<void> CallbackThreads::holdLibraryIfHeld(Clock::duration span)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->pinned && !m_state->stopping ? newHold(span) : nullptr;
}

bool CallbackThreads::holdingLibrary() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->pinned;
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
    m_state->keeperWake.notify_all();
    std::thread keeper = std::move(m_state->keeper);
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
    if (keeper.joinable()) {
        keeper.join();  // it runs no host code
    }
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
    // Kept by a thread left to the process's end (refusePins).
    lock.lock();
    if (m_state->pinned) {
        m_state->dropReference(lock);
    }
}

void CallbackThreads::work(const std::shared_ptr<State>& state, const std::shared_ptr<Worker>& worker)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // Also when a task ends this thread by a forced unwind.
    struct EndMark {
        const std::shared_ptr<State>& state;
        Worker& worker;
        std::unique_lock<std::mutex>& lock;
        ~EndMark()
        {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            if (worker.inTask) {
                worker.inTask = false;
                state->taskEnded();
            }
            worker.ended = true;
        }
    } endMark{state, *worker, lock};

    while (!state->stopping) {
        if (state->runnable()) {
            Task task = std::move(state->tasks.front());
            state->tasks.pop_front();
            worker->inTask = true;
            ++state->running;
            lock.unlock();
            runningTask = true;
            task();
            runningTask = false;
            task = nullptr;
            lock.lock();
            worker->inTask = false;
            state->taskEnded();
            continue;
        }
        if (state->watchWanted) {
            state->watchWanted = false;
            state->watch(lock);
            continue;
        }
        ++state->idle;
        const bool woken = state->wake.wait_for(lock, CALLBACK_THREAD_IDLE_LIFETIME, [&] {
            return state->stopping || state->runnable() || state->watchWanted;
        });
        --state->idle;
        if (!woken) {
            return;
        }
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
