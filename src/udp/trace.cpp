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
#include <string_view>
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
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Every write returns at once, so the thread that produced the lines writes them.
constexpr bool CALLERS_WRITE = true;

// A piece the stream took only part of (a terminal, a TCP socket) is finished
// within this, the stream's stdio lock kept meanwhile: nothing else, not even
// the host's output, lands inside the line.
constexpr milliseconds PIECE_FINISH_WAIT{100};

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

// False when deadline passed with fd still full.
bool waitForRoom(int fd, Clock::time_point deadline)
{
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    pollfd ready{fd, POLLOUT, 0};
    return left.count() > 0 && poll(&ready, 1, int(left.count())) == 1;
}

// How bytes reach one open file without waiting for it.
struct Channel {
    enum Kind {
        plain,     // a regular file or a device that never keeps a writer waiting: write
        socket,    // send with MSG_DONTWAIT
        nowait,    // a pipe: the host's own descriptor, written with RWF_NOWAIT
        private_,  // a terminal, or a pipe where the kernel refuses RWF_NOWAIT: an open
                   // file description of our own with O_NONBLOCK, for one write
        polled,    // one we could not open again: written once poll finds room
    };
    Kind kind = plain;
    int fd = -1;
};

// One write; -1 with EAGAIN where it would have to wait.
ssize_t writeSome(const Channel& channel, const char* bytes, size_t size)
{
    switch (channel.kind) {
    case Channel::socket:
        return send(channel.fd, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Channel::nowait: {
        iovec piece{const_cast<char*>(bytes), size};
        return pwritev2(channel.fd, &piece, 1, -1, RWF_NOWAIT);
    }
    case Channel::polled:
        if (!writableNow(channel.fd)) {
            errno = EAGAIN;
            return -1;
        }
        return write(channel.fd, bytes, size);
    default:
        return write(channel.fd, bytes, size);
    }
}

// The next piece to write: the whole lines at the start of bytes that fit in
// PIPE_BUF, since a pipe takes a write of at most PIPE_BUF bytes whole or not
// at all, so no line is ever left half written on it. A longer line is a piece
// of its own. A plain file takes every write whole: all of it at once.
size_t nextPiece(Channel::Kind kind, std::string_view bytes)
{
    if (kind == Channel::plain || bytes.size() <= PIPE_BUF) {
        return bytes.size();
    }
    const size_t end = bytes.rfind('\n', PIPE_BUF - 1);
    if (end != std::string_view::npos) {
        return end + 1;
    }
    return std::min(bytes.find('\n'), bytes.size() - 1) + 1;
}

// Writes a piece, all or nothing; a stream that takes part of it gets the rest
// as it makes room, for at most PIECE_FINISH_WAIT. Adds what was taken to taken;
// the error that ended the write, or 0 when it was taken or there was no room.
int writePiece(const Channel& channel, std::string_view piece, size_t& taken)
{
    Clock::time_point finishBy;
    while (taken < piece.size()) {
        const ssize_t n = writeSome(channel, piece.data() + taken, piece.size() - taken);
        if (n > 0) {
            finishBy = taken == 0 ? Clock::now() + PIECE_FINISH_WAIT : finishBy;
            taken += size_t(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (taken == 0 || !waitForRoom(channel.fd, finishBy)) {
                return 0;
            }
        } else if (n == 0 || errno != EINTR) {
            return n == 0 ? EIO : errno;
        }
    }
    return 0;
}

// A kernel that cannot write this file with RWF_NOWAIT says so.
bool refusesNowait(int error)
{
    return error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// Never blocks, never raises SIGPIPE, writes whole lines. Short only when the
// stream is full or, with refused set, wants another channel.
Written writeToChannel(const Channel& channel, std::string_view bytes, bool& refused)
{
    Written written;
    while (written.count < bytes.size()) {
        const std::string_view piece =
            bytes.substr(written.count, nextPiece(channel.kind, bytes.substr(written.count)));
        size_t taken = 0;
        const int error = writePiece(channel, piece, taken);
        written.count += taken;
        refused = channel.kind == Channel::nowait && refusesNowait(error);
        if (error != 0 && !refused) {
            return {bytes.size(), false};  // the stream is gone: nothing will ever take these
        }
        if (taken < piece.size()) {
            written.full = !refused;
            return written;
        }
    }
    return written;
}

// An open file description of our own on the pipe or terminal behind fd, opened
// through /proc so that O_NONBLOCK never reaches the host's descriptor; closed
// when the write is done, so it never keeps the host's stream open.
class OwnDescriptor {
public:
    explicit OwnDescriptor(int fd)
    {
        char path[32];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
        m_fd = open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
    ~OwnDescriptor()
    {
        if (m_fd >= 0) {
            close(m_fd);
        }
    }
    OwnDescriptor(const OwnDescriptor&) = delete;
    OwnDescriptor& operator=(const OwnDescriptor&) = delete;

    int fd() const { return m_fd; }

private:
    int m_fd = -1;
};

// Writes under the stream's stdio lock, taken only when free, after what the
// host's stdio holds for it, so the host's output keeps its place. Keeps no
// descriptor: it writes to whatever the host's stream is at that moment.
class StreamWriter {
public:
    Written write(FILE* stream, const std::string& bytes)
    {
        if (ftrylockfile(stream) != 0) {
            return {};
        }
        const Written written = writeLocked(stream, bytes);
        funlockfile(stream);
        return written;
    }

private:
    Written writeLocked(FILE* stream, const std::string& bytes)
    {
        if (hostIsMidLine(stream)) {
            return {};
        }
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
        const Channel::Kind kind = kindOf(fd, target);
        std::optional<SigpipeHeld> sigpipeHeld;
        if (kind != Channel::plain) {
            sigpipeHeld.emplace();
        }
        if (!flushHostBytes(stream, kind, fd)) {
            return {0, true};
        }
        if (kind == Channel::private_) {
            return writeThroughOwnDescriptor(fd, bytes);
        }
        bool refused = false;
        Written written = writeToChannel({kind, fd}, bytes, refused);
        if (refused) {
            m_pipesRefuseNowait = true;
            const Written rest = writeThroughOwnDescriptor(fd, std::string_view(bytes).substr(written.count));
            written = {written.count + rest.count, rest.full};
        }
        return written;
    }

    static Written writeThroughOwnDescriptor(int fd, std::string_view bytes)
    {
        const OwnDescriptor own(fd);
        const Channel channel = own.fd() >= 0 ? Channel{Channel::private_, own.fd()} : Channel{Channel::polled, fd};
        bool refused = false;
        return writeToChannel(channel, bytes, refused);
    }

    // The host's stdio holds the start of a line: ours wait for its end, so as
    // not to split it.
    static bool hostIsMidLine(FILE* stream)
    {
        return stream->_IO_write_ptr > stream->_IO_write_base && stream->_IO_write_ptr[-1] != '\n';
    }

    // What the host's stdio holds goes out first, but only when that cannot
    // block: at most a pipe's atomic size onto a descriptor with room for it.
    static bool flushHostBytes(FILE* stream, Channel::Kind kind, int fd)
    {
        const size_t pending = __fpending(stream);
        if (pending == 0) {
            return true;
        }
        if (kind != Channel::plain && (pending > PIPE_BUF || !writableNow(fd))) {
            return false;
        }
        return fflush_unlocked(stream) == 0 || errno != EAGAIN;
    }

    Channel::Kind kindOf(int fd, const struct stat& target)
    {
        if (S_ISSOCK(target.st_mode)) {
            return Channel::socket;
        }
        if (S_ISFIFO(target.st_mode)) {
            return m_pipesRefuseNowait ? Channel::private_ : Channel::nowait;
        }
        return isTerminal(fd, target) ? Channel::private_ : Channel::plain;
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

    using FileIdentity = std::pair<dev_t, ino_t>;

    std::optional<FileIdentity> m_checked;
    bool m_checkedIsTerminal = false;
    // Kernels before RWF_NOWAIT reached pipes refuse it: one refusal tells.
    bool m_pipesRefuseNowait = false;
};

// The writer only ever waits with a bound, so it always ends soon.
void endWriterThread(std::thread& writer, bool)
{
    writer.join();
}

// dlclose must find no thread of ours running.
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
    // The last write (flushAtEnd).
    static constexpr milliseconds FINAL_WAIT{1000};
    static constexpr milliseconds FINAL_STALL{250};
    static constexpr milliseconds NOTICE_WAIT{250};
    static constexpr milliseconds FINAL_RETRY{5};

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
            flushAtEnd();
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        dropWaiting();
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
        const std::string notice = noticeOf(m_dropped);
        if (roomFor(notice.size())) {
            m_waiting += notice;
            m_dropped = 0;
        }
    }

    static constexpr std::string_view NOTICE_START = "trace: ";
    static std::string noticeOf(size_t dropped) { return fmt::format("{}{} lines dropped\r\n", NOTICE_START, dropped); }

    // Under m_mutex. What waits is given up and counted: each trace line, and
    // the lines each notice still waiting names.
    void dropWaiting()
    {
        std::string_view waiting = m_waiting;
        for (size_t end; (end = waiting.find('\n')) != std::string_view::npos; waiting.remove_prefix(end + 1)) {
            const bool notice = waiting.rfind(NOTICE_START, 0) == 0;
            m_dropped += notice ? std::strtoull(waiting.data() + NOTICE_START.size(), nullptr, 10) : 1;
        }
        m_waiting.clear();
    }

    // The last write, at the end (Linux): waiting lines go out while the stream
    // takes them, for FINAL_WAIT at most and FINAL_STALL once it takes none;
    // what is left is counted, and the count goes out as the last line if the
    // stream makes room for it within NOTICE_WAIT. Lines are never cut.
    void flushAtEnd()
    {
        std::unique_lock<std::mutex> turn = writeTurn(STOP_WAIT);
        if (!turn.owns_lock()) {
            return;
        }
        writeWhileTaken(Clock::now() + FINAL_WAIT);
        size_t dropped = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            dropWaiting();
            dropped = m_dropped;
        }
        if (dropped > 0 && writeNotice(noticeOf(dropped), Clock::now() + NOTICE_WAIT)) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_dropped -= dropped;
        }
    }

    // Under m_writing. Until nothing waits, the deadline, or FINAL_STALL without
    // the stream taking a byte.
    void writeWhileTaken(Clock::time_point deadline)
    {
        for (auto lastTaken = Clock::now();; std::this_thread::sleep_for(FINAL_RETRY)) {
            const Progress progress = writeWaiting();
            const auto now = Clock::now();
            lastTaken = progress.some ? now : lastTaken;
            if (progress.all || now >= deadline || now - lastTaken >= FINAL_STALL) {
                return;
            }
        }
    }

    // Under m_writing. True once the stream took the notice, whole.
    bool writeNotice(const std::string& notice, Clock::time_point deadline)
    {
        for (;; std::this_thread::sleep_for(FINAL_RETRY)) {
            FILE* stream = traceStream();
            if (!stream || m_stream.write(stream, notice).count == notice.size()) {
                return stream != nullptr;
            }
            if (Clock::now() >= deadline) {
                return false;
            }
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
