#include "trace.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// What a write to the stream achieved: the bytes it took (a stream that is gone
// takes them all, they are lost) and whether it had room for no more.
struct Written {
    size_t count = 0;
    bool full = false;
};

}  // namespace

#ifdef _WIN32
namespace {

// A write to a full pipe blocks, and Windows has no write that returns early
// instead: only the writer thread writes, and only it may wait for the stream.
constexpr bool CALLERS_WRITE = false;

// Through the C runtime, which keeps the order with the host's own stdio output.
class StreamWriter {
public:
    Written write(FILE* stream, const std::string& bytes)
    {
        std::fwrite(bytes.data(), 1, bytes.size(), stream);
        return {bytes.size(), false};
    }
    void close() {}
};

// A writer blocked in a write cannot be ended: it is left behind. The library
// stays loaded once a search started (keepLibraryLoaded), so its code stays mapped.
void endWriterThread(std::thread& writer, bool ended)
{
    if (ended) {
        writer.join();
    } else {
        writer.detach();
    }
}

// At process exit Windows has ended the writer already, maybe inside our locks or
// waiting on our condition variable: the queue is never destroyed.
constexpr bool STOP_ON_UNLOAD = false;

void followForks(void (*)(), void (*)(), void (*)()) {}
}  // namespace
#else
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio_ext.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Every write returns at once, so the thread that produced the lines writes them.
constexpr bool CALLERS_WRITE = true;

// Makes a write to a pipe nobody reads fail with EPIPE instead of raising SIGPIPE
// in the host: the signal, sent to this thread, is blocked and then taken back.
class SigpipeHeld {
public:
    SigpipeHeld()
    {
        sigemptyset(&m_sigpipe);
        sigaddset(&m_sigpipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_sigpipe, &m_previous);
        m_wasPending = isPending();
    }
    ~SigpipeHeld()
    {
        if (!m_wasPending && isPending()) {
            const timespec now{};
            sigtimedwait(&m_sigpipe, nullptr, &now);
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    SigpipeHeld(const SigpipeHeld&) = delete;
    SigpipeHeld& operator=(const SigpipeHeld&) = delete;

private:
    bool isPending() const
    {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }
    sigset_t m_sigpipe;
    sigset_t m_previous;
    bool m_wasPending = false;
};

bool writableNow(int fd)
{
    pollfd ready{fd, POLLOUT, 0};
    return poll(&ready, 1, 0) == 1 && (ready.revents & POLLOUT);
}

// How bytes reach one open file without waiting for it.
struct Channel {
    enum Kind {
        plain,     // a regular file or a device that never keeps a writer waiting: write
        socket,    // send with MSG_DONTWAIT
        private_,  // a pipe or terminal: our own non-blocking open file description
        polled,    // a pipe or terminal we could not open again: a page at a time once poll allows
    };
    Kind kind = plain;
    int fd = -1;
};

// Never blocks, never raises SIGPIPE. Short only when the stream is full or gone.
Written writeToChannel(const Channel& channel, const char* bytes, size_t size)
{
    Written written;
    while (written.count < size) {
        const char* rest = bytes + written.count;
        const size_t left = size - written.count;
        ssize_t n = -1;
        switch (channel.kind) {
        case Channel::socket:
            n = send(channel.fd, rest, left, MSG_DONTWAIT | MSG_NOSIGNAL);
            break;
        case Channel::polled:
            if (!writableNow(channel.fd)) {
                return {written.count, true};
            }
            n = write(channel.fd, rest, std::min<size_t>(left, PIPE_BUF));
            break;
        default:
            n = write(channel.fd, rest, left);
        }
        if (n > 0) {
            written.count += size_t(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            written.full = true;
            return written;
        } else {
            return {size, false};  // the stream is gone: nothing will ever take these
        }
    }
    return written;
}

// Writes under the stream's stdio lock, taken only when free, after what the
// host's stdio holds for it, so the host's output keeps its place.
class StreamWriter {
public:
    ~StreamWriter() { close(); }

    Written write(FILE* stream, const std::string& bytes)
    {
        if (ftrylockfile(stream) != 0) {
            return {};
        }
        const Written written = writeLocked(stream, bytes);
        funlockfile(stream);
        return written;
    }

    void close()
    {
        if (m_private >= 0) {
            ::close(m_private);
            m_private = -1;
        }
    }

private:
    Written writeLocked(FILE* stream, const std::string& bytes)
    {
        const int fd = fileno_unlocked(stream);
        if (fd < 0) {
            // A memory stream (open_memstream, fmemopen): stdio itself never waits.
            fwrite_unlocked(bytes.data(), 1, bytes.size(), stream);
            return {bytes.size(), false};
        }
        struct stat target;
        if (fstat(fd, &target) != 0) {
            return {bytes.size(), false};
        }
        const Channel channel = channelFor(fd, target);
        std::optional<SigpipeHeld> sigpipeHeld;
        if (channel.kind != Channel::plain) {
            sigpipeHeld.emplace();
        }
        if (!flushHostBytes(stream, channel)) {
            return {0, true};
        }
        return writeToChannel(channel, bytes.data(), bytes.size());
    }

    // What the host's stdio holds goes out first, but only when that cannot
    // block: at most a pipe's atomic size onto a descriptor with room for it.
    static bool flushHostBytes(FILE* stream, const Channel& channel)
    {
        const size_t pending = __fpending(stream);
        if (pending == 0) {
            return true;
        }
        if (channel.kind != Channel::plain && (pending > PIPE_BUF || !writableNow(channel.fd))) {
            return false;
        }
        return fflush_unlocked(stream) == 0 || errno != EAGAIN;
    }

    Channel channelFor(int fd, const struct stat& target)
    {
        if (S_ISSOCK(target.st_mode)) {
            return {Channel::socket, fd};
        }
        if (!S_ISFIFO(target.st_mode) && !isTerminal(fd, target)) {
            return {Channel::plain, fd};
        }
        if (m_private < 0 || m_device != target.st_dev || m_inode != target.st_ino) {
            reopen(fd, target);
        }
        return m_private >= 0 ? Channel{Channel::private_, m_private} : Channel{Channel::polled, fd};
    }

    // Asked of the system only when another file is behind fd: a write per
    // trace batch need not cost a system call more.
    bool isTerminal(int fd, const struct stat& target)
    {
        const FileIdentity identity{target.st_dev, target.st_ino};
        if (identity != m_checked) {
            m_checked = identity;
            m_checkedIsTerminal = isatty(fd);
        }
        return m_checkedIsTerminal;
    }

    // Through /proc a pipe or terminal opens as a new open file description, so
    // O_NONBLOCK stays ours and never reaches the host's descriptor.
    void reopen(int fd, const struct stat& target)
    {
        close();
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        m_private = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        m_device = target.st_dev;
        m_inode = target.st_ino;
    }

    using FileIdentity = std::pair<dev_t, ino_t>;

    int m_private = -1;
    dev_t m_device = 0;
    ino_t m_inode = 0;
    std::optional<FileIdentity> m_checked;
    bool m_checkedIsTerminal = false;
};

// The writer only ever waits with a bound, so it always ends soon.
void endWriterThread(std::thread& writer, bool)
{
    writer.join();
}

// dlclose must find no thread of ours running and no descriptor open.
constexpr bool STOP_ON_UNLOAD = true;

void followForks(void (*prepare)(), void (*parent)(), void (*child)())
{
    pthread_atfork(prepare, parent, child);
}
}  // namespace
#endif

namespace {

constexpr int UNCHOSEN = -1;
std::atomic<int> g_destination{UNCHOSEN};

bool isDestination(int value)
{
    return value == int(TraceDestination::nowhere) || value == int(TraceDestination::standardOutput) ||
           value == int(TraceDestination::standardError);
}

TraceDestination destinationFromEnvironment()
{
    const char* value = std::getenv("VESTRA_KIT_TRACE");
    if (value && std::strcmp(value, "off") == 0) {
        return TraceDestination::nowhere;
    }
    if (value && std::strcmp(value, "stderr") == 0) {
        return TraceDestination::standardError;
    }
    return TraceDestination::standardOutput;
}

// The stream trace lines go to; null when they go nowhere.
FILE* traceStream()
{
    readTraceEnvironmentOnce();
    switch (TraceDestination(g_destination.load(std::memory_order_relaxed))) {
    case TraceDestination::nowhere:
        return nullptr;
    case TraceDestination::standardError:
        return stderr;
    default:
        return stdout;
    }
}

size_t lineCount(const std::string& lines)
{
    return std::max<size_t>(1, size_t(std::count(lines.begin(), lines.end(), '\n')));
}

// Lines waiting for the stream, and the thread that retries them. Writing never
// waits for the stream, and a caller never waits for another thread's write:
// that thread writes the caller's lines as well. The writer thread waits for
// the turn at most WRITE_TURN_WAIT.
class TraceQueue {
public:
    // Past this, lines are dropped and counted.
    static constexpr size_t MAX_WAITING_BYTES = 256 * 1024;
    static constexpr milliseconds WRITE_TURN_WAIT{5};
    // The writer retries a stream that is taking bytes after the shortest pause;
    // one that took nothing after pauses doubling from the first.
    static constexpr milliseconds SHORTEST_RETRY{1};
    static constexpr milliseconds FIRST_RETRY{10};
    static constexpr milliseconds LONGEST_RETRY{100};
    // A Windows writer with nothing to write ends after this.
    static constexpr milliseconds WRITER_IDLE{1000};
    static constexpr milliseconds DRAIN_WAIT{250};
    // A write that takes longer shows a stream that is not keeping up.
    static constexpr milliseconds SLOW_WRITE{50};
    static constexpr milliseconds STOP_WAIT{1000};

    TraceQueue()
    {
        followForks([] { instance().lockForFork(); }, [] { instance().unlockAfterFork(false); },
                    [] { instance().unlockAfterFork(true); });
    }

    ~TraceQueue()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        stop();
    }

    static TraceQueue& instance();

    void add(std::string lines)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            queue(lines);
        }
        if (CALLERS_WRITE && writeWhileFree()) {
            return;
        }
        startWriter();
    }

    void drain()
    {
        const auto deadline = Clock::now() + DRAIN_WAIT;
        if (CALLERS_WRITE) {
            writeWhileFree();
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_waiting.empty() || m_inFlight > 0) {
            const auto now = Clock::now();
            if (now >= deadline || m_full || (m_inFlight > 0 && now - m_writeStarted > SLOW_WRITE)) {
                return;
            }
            m_changed.wait_until(lock, std::min(deadline, now + FIRST_RETRY));
        }
    }

    void stop()
    {
        if (!CALLERS_WRITE) {
            drain();
        }
        endWriter();
        if (CALLERS_WRITE) {
            std::unique_lock<std::mutex> turn = writeTurn(STOP_WAIT);
            if (turn.owns_lock()) {
                writeWaiting();
                m_stream.close();
            }
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_waiting.empty()) {
            m_dropped += lineCount(m_waiting);
            m_waiting.clear();
        }
        m_full = false;
    }

private:
    // Under m_mutex. Once a line is dropped, every line is until the stream
    // takes bytes again and the gap is named.
    void queue(const std::string& lines)
    {
        if (m_dropped == 0 && roomFor(lines.size())) {
            m_waiting += lines;
        } else {
            m_dropped += lineCount(lines);
        }
    }

    void noteDropped()
    {
        if (m_dropped == 0) {
            return;
        }
        const std::string notice = fmt::format("trace: {} lines dropped\r\n", m_dropped);
        if (roomFor(notice.size())) {
            m_waiting += notice;
            m_dropped = 0;
        }
    }

    // m_writing, if it comes free within bound: its holders only make writes
    // that return at once. Polled, since a timed lock escapes thread sanitizers.
    std::unique_lock<std::mutex> writeTurn(milliseconds bound)
    {
        std::unique_lock<std::mutex> turn(m_writing, std::try_to_lock);
        for (const auto deadline = Clock::now() + bound; !turn.owns_lock() && Clock::now() < deadline;) {
            std::this_thread::sleep_for(std::chrono::microseconds(20));
            turn.try_lock();
        }
        return turn;
    }

    // Writes what waits while no other thread is writing; a thread that is
    // writes it instead, since it looks again once it lets the turn go. So no
    // caller ever waits for another's write (receive threads draining a burst
    // side by side would queue on each other). False when the stream took
    // less than all: the writer thread retries.
    bool writeWhileFree()
    {
        for (;;) {
            std::unique_lock<std::mutex> turn(m_writing, std::try_to_lock);
            if (!turn.owns_lock()) {
                return true;
            }
            if (!writeWaiting().all) {
                return false;
            }
            turn.unlock();
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_waiting.empty()) {
                return true;
            }
        }
    }

    // Under m_mutex. Bytes being written count: what the stream leaves of them waits again.
    bool roomFor(size_t size) const { return m_waiting.size() + m_inFlight + size <= MAX_WAITING_BYTES; }

    struct Progress {
        bool all = true;    // nothing waits
        bool some = false;  // the stream took bytes
    };

    // Under m_writing. Writes until nothing waits or the stream takes no more.
    Progress writeWaiting()
    {
        Progress progress;
        for (;;) {
            std::string bytes;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                bytes.swap(m_waiting);
                m_inFlight = bytes.size();
                m_writeStarted = Clock::now();
            }
            if (bytes.empty()) {
                return progress;
            }
            FILE* stream = traceStream();
            const Written written = stream ? m_stream.write(stream, bytes) : Written{bytes.size(), false};
            std::lock_guard<std::mutex> lock(m_mutex);
            m_inFlight = 0;
            m_full = written.full;
            m_waiting.insert(0, bytes, written.count, std::string::npos);
            if (written.count > 0) {
                progress.some = true;
                noteDropped();
            }
            m_changed.notify_all();
            if (written.count < bytes.size()) {
                progress.all = false;
                return progress;
            }
        }
    }

    void startWriter()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_writerRunning) {
            m_changed.notify_all();
            return;
        }
        if (m_stopping || m_closed || (m_waiting.empty() && CALLERS_WRITE)) {
            return;
        }
        if (m_writer.joinable()) {
            m_writer.join();  // it has ended: it cleared m_writerRunning as it left
        }
        try {
            m_writer = std::thread([this] { writerLoop(); });
            m_writerRunning = true;
        } catch (const std::system_error&) {
            // No thread to spare: the lines wait for the next caller's write.
        }
    }

    void writerLoop()
    {
        auto pause = FIRST_RETRY;
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (m_waiting.empty()) {
                if (CALLERS_WRITE ||
                    !m_changed.wait_for(lock, WRITER_IDLE, [this] { return m_stopping || !m_waiting.empty(); })) {
                    break;
                }
                continue;
            }
            if (CALLERS_WRITE && m_changed.wait_for(lock, pause, [this] { return m_stopping; })) {
                break;
            }
            lock.unlock();
            Progress progress{false, false};
            {
                std::unique_lock<std::mutex> turn = writeTurn(WRITE_TURN_WAIT);
                if (turn.owns_lock()) {
                    progress = writeWaiting();
                }
            }
            lock.lock();
            pause = progress.some ? SHORTEST_RETRY : std::min(pause * 2, LONGEST_RETRY);
        }
        m_writerRunning = false;
        m_changed.notify_all();
    }

    // Bounded: the writer's waits are bounded, except a Windows write to a full
    // pipe, which is left behind.
    void endWriter()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_stopping = true;
        m_changed.notify_all();
        const bool ended = m_changed.wait_for(lock, STOP_WAIT, [this] { return !m_writerRunning; });
        std::thread writer = std::move(m_writer);
        m_writerRunning = false;
        m_stopping = false;
        lock.unlock();
        if (writer.joinable()) {
            endWriterThread(writer, ended);
        }
    }

    void lockForFork()
    {
        m_writing.lock();
        m_mutex.lock();
    }

    // A child has no writer thread: its handle is forgotten, never joined. The
    // waiting lines are the parent's to write.
    void unlockAfterFork(bool inChild)
    {
        if (inChild) {
            if (m_writer.joinable()) {
                new std::thread(std::move(m_writer));
            }
            m_writerRunning = false;
            m_waiting.clear();
            m_dropped = 0;
        }
        m_mutex.unlock();
        m_writing.unlock();
    }

    // Taken before m_mutex when both are held.
    std::mutex m_writing;
    StreamWriter m_stream;  // under m_writing

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_waiting;
    size_t m_dropped = 0;
    bool m_full = false;    // the last write found the stream with no room
    size_t m_inFlight = 0;  // bytes taken out by a write that has not returned
    Clock::time_point m_writeStarted;
    std::thread m_writer;
    bool m_writerRunning = false;
    bool m_stopping = false;
    bool m_closed = false;
};

// Made as the library loads, so it outlives every thread that traces: the
// search machinery, made later, is torn down first.
TraceQueue& g_queue = *new TraceQueue;

// Destroyed only where unloading may wait for the writer (STOP_ON_UNLOAD).
struct QueueEnd {
    ~QueueEnd()
    {
        if (STOP_ON_UNLOAD) {
            delete &g_queue;
        }
    }
} g_queueEnd;

TraceQueue& TraceQueue::instance()
{
    return g_queue;
}

}  // namespace

void chooseTraceDestination(int destination)
{
    if (isDestination(destination)) {
        g_destination = destination;
    }
}

// A choice made first is kept.
void readTraceEnvironmentOnce()
{
    int unchosen = UNCHOSEN;
    if (g_destination.load() == UNCHOSEN) {
        g_destination.compare_exchange_strong(unchosen, int(destinationFromEnvironment()));
    }
}

bool tracing()
{
    return traceStream() != nullptr;
}

void traceLines(std::string lines)
{
    if (!lines.empty()) {
        g_queue.add(std::move(lines));
    }
}

void drainTrace()
{
    g_queue.drain();
}

void stopTrace()
{
    g_queue.stop();
}
