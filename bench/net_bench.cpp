// Network benchmarks of the search, each beside a plain-socket reference measured
// in the same run. Figures go to standard error as Markdown table rows; standard
// output carries the library's trace lines, so run this with stdout redirected.
//
//   vestra_net_bench completeness N SPREAD_MS RUNS [fixed|controlled]
//   vestra_net_bench once REQUEST [QUERIES SPACING_MS]   (one vestraSearchRun; its array on stdout)
//   vestra_net_bench searches COUNT AT_ONCE
//   vestra_net_bench latency SEARCHES
//   vestra_net_bench throughput N RUNS [apart]
//   vestra_net_bench deadline N RUNS
//   vestra_net_bench memory CALLS THREADS
//   vestra_net_bench peak N
//   vestra_net_bench echo          (the bare echo's far end; device side only)
//
// Everything but echo runs only on the private LAN of scripts/privlan (see scripts/bench),
// and starts its own simulated devices there.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commondefine.h"
#include "exports.h"
#include "protocol/protocolanalysis.h"
#include "support/privlan.h"
#include "udp/socketcompat.h"
#include "udp/udpsocket.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto SEARCH_TIME = std::chrono::seconds(TK_SEARCH_TIMEOUT);
constexpr uint16_t ECHO_PORT = 16602;
constexpr const char* ECHO_ADDRESS = "10.77.0.254";  // the device side's own end of the veth
// Inside the device namespace's range, but no simulator plays it: nothing answers.
constexpr const char* SILENT_ADDRESS = "10.77.200.1";
constexpr size_t REPLY_BODY_BYTES = 300;
constexpr size_t REPLY_BYTES = PACKET_HEADER_SIZE + REPLY_BODY_BYTES;

[[noreturn]] void fail(const std::string& why)
{
    privlan::fail("vestra_net_bench", why, 1);
}

double elapsedUs(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::micro>(to - from).count();
}

// The value at fraction q of the sorted values (q = 0.5: the median).
double quantile(std::vector<double> values, double q)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(q * double(values.size())));
    return values[index];
}

double median(const std::vector<double>& values)
{
    return quantile(values, 0.5);
}

void row(const std::string& name, const std::string& library, const std::string& reference, const std::string& ratio,
         const std::string& target, const std::string& met)
{
    std::fprintf(stderr, "| %s | %s | %s | %s | %s | %s |\n", name.c_str(), library.c_str(), reference.c_str(),
                 ratio.c_str(), target.c_str(), met.c_str());
}

std::string verdict(bool met)
{
    return met ? "met" : "NOT met";
}

// The simulator's k-th generated device (k from 0): 10.77.128.1 upward, skipping .0 and .255.
std::string deviceAddress(size_t k)
{
    const uint32_t first = (10u << 24) | (77u << 16) | (128u << 8);
    const uint32_t ip = first + 1 + uint32_t(k / 254) * 256 + uint32_t(k % 254);
    return fmt::format("{}.{}.{}.{}", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
}

// Simulated devices with 300-byte descriptions, logging nothing (a log write per
// query would slow their answers).
std::unique_ptr<privlan::Devices> startDevices(size_t count, const std::vector<std::string>& extra = {})
{
    std::vector<std::string> args{
        "--log", "/dev/null", "--devices", std::to_string(count), "--body-size", std::to_string(REPLY_BODY_BYTES)};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<privlan::Devices>(args);
}

ByteBuffer discoveryQuery()
{
    ByteBuffer query;
    ProtocolAnalysis::getAlphaByteArray(query, PACKET_MAGIC, -1, SEARCH_PACKET_TYPE, en_WHAT_SEARCH, 0, true, {});
    return query;
}

// A plain UDP socket for the reference loops.
class PlainSocket {
public:
    PlainSocket()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int one = 1;
        if (m_fd < 0 || setsockopt(m_fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one)) != 0) {
            fail("cannot open a UDP socket");
        }
    }
    ~PlainSocket() { close(m_fd); }
    int fd() const { return m_fd; }
    PlainSocket(const PlainSocket&) = delete;
    PlainSocket& operator=(const PlainSocket&) = delete;

    // Asks for bytes of receive buffer the way the library does; returns what was granted.
    int askReceiveBuffer(int bytes)
    {
        if (setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) != 0) {
            setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
        }
        return receiveBuffer();
    }
    int receiveBuffer() const
    {
        int granted = 0;
        socklen_t length = sizeof(granted);
        getsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &granted, &length);
        return granted;
    }
    void setTimeout(std::chrono::microseconds timeout)
    {
        timeval tv{};
        tv.tv_sec = long(timeout.count() / 1000000);
        tv.tv_usec = long(timeout.count() % 1000000);
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    // Binds port, or one the system picks for 0; returns the port bound.
    uint16_t bindPort(uint16_t port)
    {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        socklen_t length = sizeof(local);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
            fail(fmt::format("cannot bind port {}", port));
        }
        return ntohs(local.sin_port);
    }
    void sendTo(const std::string& ip, uint16_t port, const uint8_t* data, size_t size)
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = inet_addr(ip.c_str());
        sendTo(to, data, size);
    }
    void sendTo(const sockaddr_in& to, const uint8_t* data, size_t size)
    {
        sendto(m_fd, data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
    }
    // Bytes received (0 or less: time-out or failure); from gets the sender.
    ssize_t receive(uint8_t* buffer, size_t size, sockaddr_in& from)
    {
        socklen_t length = sizeof(from);
        return recvfrom(m_fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &length);
    }

private:
    int m_fd = -1;
};

bool isSearchReply(const uint8_t* data, ssize_t size)
{
    if (size < ssize_t(PACKET_HEADER_SIZE)) {
        return false;
    }
    Alpha alpha;
    ProtocolAnalysis::analysisRcvData(ByteBuffer(data, data + size), alpha);
    return alpha.header.type == SEARCH_PACKET_TYPE;
}

// Devices in a search's result: distinct "ip" members of its array. Releases it.
size_t devicesIn(const SearchResult& result)
{
    std::set<std::string> found;
    if (result.code == TK_OK) {
        for (const json& description : json::parse(result.data)) {
            found.insert(description.value("ip", ""));
        }
    }
    releaseSearchResult(result.data);
    return found.size();
}

// Devices found by one library search.
size_t librarySearch(const char* request)
{
    return devicesIn(searchDevice(request));
}

// One search that hosts control, with its defaults unless queries is given.
SearchResult controlledRun(const char* request, unsigned queries = 0, unsigned spacingMs = 0)
{
    VestraSearch* search = vestraSearchNew(request);
    if (queries > 0) {
        vestraSearchSetRepeats(search, queries, spacingMs);
    }
    const SearchResult result = vestraSearchRun(search);
    vestraSearchFree(search);
    return result;
}

// Its array on standard output, for scripts/bench's lossy rows.
void once(const char* request, unsigned queries, unsigned spacingMs)
{
    const SearchResult result = controlledRun(request, queries, spacingMs);
    std::printf("%s\n", result.code == TK_OK ? result.data : "[]");
    releaseSearchResult(result.data);
}

// Devices found by a search that hosts control, with its defaults.
size_t controlledSearch(const char* request)
{
    return devicesIn(controlledRun(request));
}

// The receive loop as first designed: default socket buffer, 1,024-byte buffer,
// a 20 ms pause after every receive, for the same two seconds.
size_t referenceSearch()
{
    PlainSocket sock;
    const ByteBuffer query = discoveryQuery();
    const auto deadline = Clock::now() + SEARCH_TIME;
    sock.sendTo(UDP_BROADCAST_ADDRESS, DEVICE_LISTENING_PORT, query.data(), query.size());
    std::set<uint32_t> found;
    uint8_t buffer[1024];
    for (auto now = Clock::now(); now < deadline; now = Clock::now()) {
        sock.setTimeout(std::chrono::duration_cast<std::chrono::microseconds>(deadline - now) +
                        std::chrono::microseconds(1));
        sockaddr_in from{};
        const ssize_t n = sock.receive(buffer, sizeof(buffer), from);
        if (isSearchReply(buffer, n)) {
            found.insert(from.sin_addr.s_addr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return found.size();
}

// Whether this process may exceed net.core.rmem_max (SO_RCVBUFFORCE needs
// CAP_NET_ADMIN in the initial namespace).
bool privileged()
{
    PlainSocket sock;
    const int bytes = 1 << 20;
    return setsockopt(sock.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes)) == 0;
}

std::string stdoutKind()
{
    struct stat status {};
    if (isatty(STDOUT_FILENO)) {
        return "a terminal";
    }
    if (fstat(STDOUT_FILENO, &status) == 0 && S_ISREG(status.st_mode)) {
        return "a file";
    }
    return S_ISCHR(status.st_mode) ? "/dev/null" : "a pipe";
}

// The limits a search of this process runs under: the receive buffer a socket
// asking like the library's gets, privilege, and where the trace lines go.
std::string limitsInForce()
{
    PlainSocket sock;
    return fmt::format("{} B buffer granted, {}, stdout {}", sock.askReceiveBuffer(RECEIVE_BUFFER_BYTES),
                       privileged() ? "privileged" : "unprivileged", stdoutKind());
}

void completeness(size_t devices, int spreadMs, int runs, bool controlled)
{
    auto sim = startDevices(devices, {"--spread-ms", std::to_string(spreadMs)});
    std::vector<double> library;
    std::vector<double> reference;
    for (int run = 0; run < runs; ++run) {
        library.push_back(double(controlled ? controlledSearch(nullptr) : librarySearch(nullptr)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        reference.push_back(double(referenceSearch()));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const double found = median(library);
    const double referenceFound = median(reference);
    row(fmt::format("completeness{}, {}, N={} ({})", controlled ? " (vestraSearch defaults)" : "",
                    spreadMs ? fmt::format("spread {} ms", spreadMs) : "burst", devices, limitsInForce()),
        fmt::format("{:.0f}/{}", found, devices), fmt::format("{:.0f}/{}", referenceFound, devices),
        referenceFound > 0 ? fmt::format("{:.1f}x", found / referenceFound) : "-", "N/N",
        verdict(found == double(devices)));
    std::string runsFound;
    for (const double n : library) {
        runsFound += fmt::format(" {:.0f}", n);
    }
    std::fprintf(stderr, "note: completeness%s, %s, N=%zu: found per run:%s\n",
                 controlled ? " (vestraSearch defaults)" : "",
                 spreadMs ? fmt::format("spread {} ms", spreadMs).c_str() : "burst", devices, runsFound.c_str());
}

// --- Latency: first callback of an async search, beside plain-socket round trips.

struct FirstCallback {
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    Clock::time_point at;
} g_first;

void recordFirstCallback(uint16_t code, const char*)
{
    const auto now = Clock::now();
    std::lock_guard<std::mutex> lock(g_first.mutex);
    if (code == TK_OK && !g_first.done) {
        g_first.at = now;
        g_first.done = true;
        g_first.arrived.notify_one();
    }
}

// Microseconds from the call to the first callback; negative when none came within a second.
double asyncFirstCallbackUs(const std::string& address)
{
    {
        std::lock_guard<std::mutex> lock(g_first.mutex);
        g_first.done = false;
    }
    const std::string request = "[\"" + address + "\"]";
    const auto start = Clock::now();
    searchDeviceAsync(request.c_str(), recordFirstCallback);
    std::unique_lock<std::mutex> lock(g_first.mutex);
    if (!g_first.arrived.wait_for(lock, std::chrono::seconds(1), [] { return g_first.done; })) {
        return -1;
    }
    return elapsedUs(start, g_first.at);
}

// One query from a plain socket to address:port until its answer; negative on a time-out.
double plainRoundTripUs(PlainSocket& sock, const ByteBuffer& query, const std::string& address, uint16_t port)
{
    uint8_t buffer[2048];
    const auto start = Clock::now();
    sock.sendTo(address, port, query.data(), query.size());
    sockaddr_in from{};
    if (sock.receive(buffer, sizeof(buffer), from) <= 0) {
        return -1;
    }
    return elapsedUs(start, Clock::now());
}

// The bare echo's far end, started in the device namespace.
class EchoPeer {
public:
    explicit EchoPeer(const std::string& self)
    {
        int fds[2];
        if (pipe(fds) != 0) {
            fail("pipe failed");
        }
        const std::string runner = privlan::requiredEnv("VESTRA_PRIVLAN_DEVICE");
        m_pid = fork();
        if (m_pid == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            execl(runner.c_str(), runner.c_str(), self.c_str(), "echo", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        m_output = fds[0];
        char ready[6] = {};
        if (read(m_output, ready, 5) != 5 || std::string(ready) != "READY") {
            fail("the echo peer did not start");
        }
    }
    ~EchoPeer()
    {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
        close(m_output);
    }
    EchoPeer(const EchoPeer&) = delete;
    EchoPeer& operator=(const EchoPeer&) = delete;

private:
    pid_t m_pid = -1;
    int m_output = -1;
};

// Answers every datagram with a reply as long as a device's.
void echo()
{
    ifaddrs* list = nullptr;
    std::set<std::string> names;
    if (getifaddrs(&list) == 0) {
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            names.insert(i->ifa_name);
        }
        freeifaddrs(list);
    }
    if (names != std::set<std::string>{"lo", "vkd"}) {
        fail("echo runs only in the device namespace of the private LAN");
    }
    PlainSocket sock;
    sock.bindPort(ECHO_PORT);
    std::printf("READY\n");
    std::fflush(stdout);
    std::vector<uint8_t> reply(REPLY_BYTES, 'x');
    uint8_t buffer[2048];
    for (;;) {
        sockaddr_in from{};
        if (sock.receive(buffer, sizeof(buffer), from) > 0) {
            sock.sendTo(from, reply.data(), reply.size());
        }
    }
}

struct LatencySamples {
    std::vector<double> library;
    std::vector<double> device;  // a plain socket's query to the same device
    std::vector<double> echo;    // a bare echo between two plain sockets
};

void latencyRows(const std::string& name, const std::vector<double>& library, const std::vector<double>& reference,
                 bool target)
{
    const double ratio = median(library) / median(reference);
    row(fmt::format("latency p50, async first callback vs {} ({} searches)", name, library.size()),
        fmt::format("{:.1f} µs", median(library)), fmt::format("{:.1f} µs", median(reference)),
        fmt::format("{:.2f}x", ratio), target ? "≤ 1.2x" : "-", target ? verdict(ratio <= 1.2) : "-");
    row(fmt::format("latency p99, async first callback vs {}", name), fmt::format("{:.1f} µs", quantile(library, 0.99)),
        fmt::format("{:.1f} µs", quantile(reference, 0.99)),
        fmt::format("{:.2f}x", quantile(library, 0.99) / quantile(reference, 0.99)), "-", "-");
}

void latency(const std::string& self, int searches)
{
    const size_t addresses = 1000;
    auto sim = startDevices(addresses);
    EchoPeer peer(self);
    PlainSocket sock;
    sock.setTimeout(std::chrono::seconds(1));
    const ByteBuffer query = discoveryQuery();
    // The host learns each device's link address on its first query; that is not
    // what this measures, so every address is asked once beforehand.
    for (size_t k = 0; k < addresses; ++k) {
        asyncFirstCallbackUs(deviceAddress(k));
        plainRoundTripUs(sock, query, deviceAddress(k), DEVICE_LISTENING_PORT);
    }
    plainRoundTripUs(sock, query, ECHO_ADDRESS, ECHO_PORT);
    LatencySamples samples;
    int missed = 0;
    // Interleaved, so all three see the same moment of the machine; which goes
    // first alternates, so neither always follows the other's wake-ups.
    for (int i = 0; i < searches; ++i) {
        const std::string address = deviceAddress(size_t(i) % addresses);
        double libraryUs = -1;
        double deviceUs = -1;
        if (i % 2 == 0) {
            libraryUs = asyncFirstCallbackUs(address);
            deviceUs = plainRoundTripUs(sock, query, address, DEVICE_LISTENING_PORT);
        } else {
            deviceUs = plainRoundTripUs(sock, query, address, DEVICE_LISTENING_PORT);
            libraryUs = asyncFirstCallbackUs(address);
        }
        const double echoUs = plainRoundTripUs(sock, query, ECHO_ADDRESS, ECHO_PORT);
        if (libraryUs < 0 || deviceUs < 0 || echoUs < 0) {
            ++missed;
            continue;
        }
        samples.library.push_back(libraryUs);
        samples.device.push_back(deviceUs);
        samples.echo.push_back(echoUs);
    }
    // The device's own answer (its log line, its device lookup) is in both of the first rows.
    latencyRows("a plain socket's query to the same device", samples.library, samples.device, true);
    latencyRows("a bare echo between plain sockets", samples.library, samples.echo, false);
    if (missed) {
        std::fprintf(stderr, "note: latency: %d of %d searches or round trips got no answer within 1 s\n", missed,
                     searches);
    }
}

// --- Throughput: a flood queued, then drained by the library and by a bare loop.

constexpr auto FLOOD_QUEUE_TIME = std::chrono::milliseconds(500);

// Where the library's share of the flood waits while it queues.
enum class FloodQueue {
    // In the socket: the receive threads are held at their next receive (see
    // recvmmsg below). The drain then covers receiving, trace lines, routing,
    // describing and the hand-over to the callback.
    socket,
    // In the library: the first callback sleeps while the receive thread queues
    // every reply for the search. The drain covers the callback thread alone.
    library,
};

// Closed, the library's receive threads wait before their next receive, so that
// a flood queues in the socket; a receive already waiting takes one batch first.
// Open, it costs a receive one load of a flag: the receive threads share
// nothing of the bench's while they drain. It knows the threads that waited.
class ReceiveGate {
public:
    void close()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_waited.clear();
        m_closed.store(true, std::memory_order_release);
    }
    void open()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_closed.store(false, std::memory_order_release);
        }
        m_opened.notify_all();
    }
    void pass()
    {
        if (m_closed.load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> lock(m_mutex);
            m_waited.insert(gettid());
            m_opened.wait(lock, [this] { return !m_closed.load(std::memory_order_acquire); });
        }
    }
    // The threads that waited since the gate last closed.
    std::set<pid_t> waited()
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_waited;
    }

private:
    std::atomic<bool> m_closed{false};
    std::mutex m_mutex;
    std::condition_variable m_opened;
    std::set<pid_t> m_waited;
} g_receiveGate;

}  // namespace

// Takes the library's calls (an executable's definition comes first in the
// lookup), so the gate sits in front of the system's receive.
extern "C" int recvmmsg(int socket, mmsghdr* messages, unsigned count, int flags, timespec* timeout)
{
    static const auto system = reinterpret_cast<decltype(&recvmmsg)>(dlsym(RTLD_NEXT, "recvmmsg"));
    g_receiveGate.pass();
    return system(socket, messages, count, flags, timeout);
}

namespace {

void pinTo(pid_t thread, unsigned processor)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(processor % std::max(std::thread::hardware_concurrency(), 1u), &set);
    sched_setaffinity(thread, sizeof(set), &set);
}

struct Flood {
    std::atomic<size_t> count{0};
    bool holdFirst = false;
    Clock::time_point start;
    Clock::time_point last;
    std::atomic<pid_t> callbackThread{0};
    // Where a thread that starts calling back goes, when the library's threads
    // are placed apart (-1: where the kernel puts it). The drain's callback
    // thread may be new: callback threads end when idle for a while.
    std::atomic<int> callbackProcessor{-1};
    // The count at which the timed drain begins; the thread that delivers its
    // first description and that thread's processor time then (µs).
    std::atomic<size_t> timedFrom{SIZE_MAX};
    pid_t timedThread = 0;
    double timedThreadRanUs = 0;
} g_flood;

double threadProcessorUs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e6 + double(now.tv_nsec) / 1e3;
}

void countFlood(uint16_t code, const char*)
{
    if (code != TK_OK) {
        return;
    }
    static thread_local const pid_t self = gettid();
    if (g_flood.callbackThread.exchange(self, std::memory_order_relaxed) != self) {
        if (const int processor = g_flood.callbackProcessor.load(std::memory_order_relaxed); processor >= 0) {
            pinTo(self, unsigned(processor));
        }
    }
    if (g_flood.count.load(std::memory_order_acquire) == g_flood.timedFrom.load(std::memory_order_acquire)) {
        g_flood.timedThread = self;
        g_flood.timedThreadRanUs = threadProcessorUs();
    }
    if (g_flood.holdFirst && g_flood.count.load(std::memory_order_acquire) == 0) {
        std::this_thread::sleep_for(FLOOD_QUEUE_TIME);
        g_flood.start = Clock::now();
    }
    g_flood.last = Clock::now();
    g_flood.count.fetch_add(1, std::memory_order_release);
}

// Where the library's threads run while a flood drains.
enum class Placement {
    placed,  // where the kernel puts them
    // Each on a processor of its own, the bench's thread on the first, as far
    // as there are processors: the bench pins them (the library pins nothing).
    // Then no thread of the drain waits behind another for a processor, however
    // the kernel would have placed them.
    apart,
};

// How long a thread of this process has run, and waited runnable for a
// processor, so far (µs).
struct ThreadTimes {
    double runningUs = 0;
    double waitingUs = 0;
};

ThreadTimes threadTimes(pid_t thread)
{
    std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/schedstat");
    ThreadTimes times;
    stat >> times.runningUs >> times.waitingUs;
    times.runningUs /= 1e3;
    times.waitingUs /= 1e3;
    return times;
}

struct Rate {
    size_t received = 0;
    double perSecond = 0;
    size_t early = 0;  // delivered before the drain was timed (few, or the flood did not wait)
    // The share of the drain that the library's receive and callback threads
    // spent, on average, runnable but waiting for a processor (socket drains).
    double waitShare = 0;
    // The processor time the callback thread took per description (socket
    // drains): the library's serial work, apart from how long the drain took.
    double callbackUsPerReply = 0;
};

// The library's threads that drain a flood queued in the socket: the receive
// threads that waited at the gate and the thread that called back.
std::vector<pid_t> drainThreads()
{
    const std::set<pid_t> receivers = g_receiveGate.waited();
    std::vector<pid_t> threads(receivers.begin(), receivers.end());
    if (const pid_t callback = g_flood.callbackThread.load(std::memory_order_relaxed)) {
        threads.push_back(callback);
    }
    return threads;
}

void placeApart(const std::vector<pid_t>& threads)
{
    pinTo(gettid(), 0);
    for (size_t i = 0; i < threads.size(); ++i) {
        pinTo(threads[i], unsigned(i + 1));
    }
}

Rate libraryDrain(size_t devices, FloodQueue queue, Placement placement = Placement::placed)
{
    g_flood.count = 0;
    g_flood.callbackThread = 0;
    g_flood.timedThread = 0;
    g_flood.holdFirst = queue == FloodQueue::library;
    size_t before = 1;  // the first description opens the drain
    if (queue == FloodQueue::socket) {
        g_receiveGate.close();
    }
    searchDeviceAsync(nullptr, countFlood);
    std::vector<pid_t> threads;
    std::vector<ThreadTimes> timesBefore;
    if (queue == FloodQueue::socket) {
        std::this_thread::sleep_for(FLOOD_QUEUE_TIME);
        before = g_flood.count.load(std::memory_order_acquire);
        threads = drainThreads();
        if (placement == Placement::apart) {
            placeApart(threads);
            g_flood.callbackProcessor = int(g_receiveGate.waited().size() + 1);
        }
        g_flood.timedFrom = before;
        for (const pid_t thread : threads) {
            timesBefore.push_back(threadTimes(thread));
        }
        g_flood.start = Clock::now();
        g_receiveGate.open();
    }
    // Done when all arrived, or when nothing more came for half a second.
    size_t seen = 0;
    auto progress = Clock::now();
    while (seen < devices && Clock::now() - progress < FLOOD_QUEUE_TIME + std::chrono::milliseconds(500)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const size_t now = g_flood.count.load(std::memory_order_acquire);
        if (now != seen) {
            seen = now;
            progress = Clock::now();
        }
    }
    g_flood.callbackProcessor = -1;
    g_flood.timedFrom = SIZE_MAX;
    if (seen < before + 1 || g_flood.last <= g_flood.start) {
        return {seen, 0, before};
    }
    const double drainUs = elapsedUs(g_flood.start, g_flood.last);
    double waited = 0;
    for (size_t i = 0; i < threads.size(); ++i) {
        waited += threadTimes(threads[i]).waitingUs - timesBefore[i].waitingUs;
    }
    const double waitShare = threads.empty() ? 0 : waited / double(threads.size()) / drainUs;
    // Unknown (0) when another thread took over the drain's deliveries.
    const pid_t timed = g_flood.timedThread;
    const double callbackRan = timed != 0 && timed == g_flood.callbackThread.load(std::memory_order_relaxed)
                                   ? threadTimes(timed).runningUs - g_flood.timedThreadRanUs
                                   : 0;
    return {seen, double(seen - before) / (drainUs / 1e6), before, waitShare, callbackRan / double(seen - before)};
}

Rate bareDrain(int& granted)
{
    PlainSocket sock;
    granted = sock.askReceiveBuffer(RECEIVE_BUFFER_BYTES);
    const ByteBuffer query = discoveryQuery();
    sock.sendTo(UDP_BROADCAST_ADDRESS, DEVICE_LISTENING_PORT, query.data(), query.size());
    std::this_thread::sleep_for(FLOOD_QUEUE_TIME);
    sock.setTimeout(std::chrono::milliseconds(200));
    std::vector<uint8_t> buffer(65536);
    Rate rate;
    const auto start = Clock::now();
    auto last = start;
    sockaddr_in from{};
    while (sock.receive(buffer.data(), buffer.size(), from) > 0) {
        last = Clock::now();
        ++rate.received;
    }
    rate.perSecond = rate.received ? double(rate.received) / (elapsedUs(start, last) / 1e6) : 0;
    return rate;
}

// As many receive threads as the library runs for a port whose sockets are
// granted `granted` bytes each: a socket per share of its ask, one thread per
// processor at most, and at most 8.
unsigned receiveThreadsLike(int granted)
{
    const auto shares = unsigned((RECEIVE_BUFFER_BYTES + std::max(granted, 1) - 1) / std::max(granted, 1));
    return std::clamp(shares, 1u, std::clamp(std::thread::hardware_concurrency(), 2u, 8u));
}

// The kernel's own share of a drain on the library's layout: the same flood,
// received by `sockets` sockets sharing a port, a thread each taking batches of
// 64 with recvmmsg and doing nothing with them.
Rate sharedPortDrain(unsigned sockets)
{
    std::vector<std::unique_ptr<PlainSocket>> shared;
    uint16_t port = 0;
    for (unsigned k = 0; k < sockets; ++k) {
        auto sock = std::make_unique<PlainSocket>();
        const int allow = 1;
        setsockopt(sock->fd(), SOL_SOCKET, SO_REUSEPORT, &allow, sizeof(allow));
        sock->askReceiveBuffer(RECEIVE_BUFFER_BYTES);
        port = sock->bindPort(port);
        sock->setTimeout(std::chrono::milliseconds(200));
        shared.push_back(std::move(sock));
    }
    const ByteBuffer query = discoveryQuery();
    shared[0]->sendTo(UDP_BROADCAST_ADDRESS, DEVICE_LISTENING_PORT, query.data(), query.size());
    std::atomic<bool> go{false};
    std::atomic<size_t> received{0};
    std::vector<Clock::time_point> lasts(sockets);
    std::vector<std::thread> threads;
    for (unsigned k = 0; k < sockets; ++k) {
        threads.emplace_back([&, k] {
            constexpr size_t BATCH = 64;
            constexpr size_t SLOT = 65536;
            std::vector<uint8_t> slots(BATCH * SLOT);  // touched before the drain is timed
            std::array<mmsghdr, BATCH> messages{};
            std::array<iovec, BATCH> pieces{};
            std::array<sockaddr_in, BATCH> senders{};
            while (!go.load(std::memory_order_acquire)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            for (;;) {
                for (size_t i = 0; i < BATCH; ++i) {
                    pieces[i] = {slots.data() + i * SLOT, SLOT};
                    messages[i] = {};
                    messages[i].msg_hdr.msg_iov = &pieces[i];
                    messages[i].msg_hdr.msg_iovlen = 1;
                    messages[i].msg_hdr.msg_name = &senders[i];
                    messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
                }
                const int n = recvmmsg(shared[k]->fd(), messages.data(), BATCH, MSG_WAITFORONE, nullptr);
                if (n <= 0) {
                    return;
                }
                lasts[k] = Clock::now();
                received += size_t(n);
            }
        });
    }
    std::this_thread::sleep_for(FLOOD_QUEUE_TIME);
    const auto start = Clock::now();
    std::fill(lasts.begin(), lasts.end(), start);
    go.store(true, std::memory_order_release);
    for (std::thread& thread : threads) {
        thread.join();
    }
    Rate rate;
    rate.received = received;
    const double seconds = elapsedUs(start, *std::max_element(lasts.begin(), lasts.end())) / 1e6;
    rate.perSecond = rate.received && seconds > 0 ? double(rate.received) / seconds : 0;
    return rate;
}

// Per-run figures, each as show gives it, apart by spaces.
std::string perRun(const std::vector<double>& values, const std::function<std::string(double)>& show)
{
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) {
        text += (i ? " " : "") + show(values[i]);
    }
    return text;
}

std::string percentage(double share)
{
    return fmt::format("{:.0f}%", share * 100);
}

// Unknown (0) as "-".
std::string microseconds(double value)
{
    return value > 0 ? fmt::format("{:.2f}", value) : std::string("-");
}

// Apart, only the drains that the placement concerns run: the others' threads
// would inherit the bench thread's processor.
void throughput(size_t devices, int runs, Placement placement)
{
    auto sim = startDevices(devices);
    std::vector<double> fromSocket;
    std::vector<double> fromLibrary;
    std::vector<double> bare;
    std::vector<double> socketReceived;
    std::vector<double> socketEarly;
    std::vector<double> bareReceived;
    std::vector<double> kernel;
    std::vector<double> ratios;
    std::vector<double> waitShares;
    std::vector<double> callbackUs;
    int granted = 0;
    for (int run = 0; run < runs; ++run) {
        const Rate s = libraryDrain(devices, FloodQueue::socket, placement);
        fromSocket.push_back(s.perSecond);
        socketReceived.push_back(double(s.received));
        socketEarly.push_back(double(s.early));
        waitShares.push_back(s.waitShare);
        callbackUs.push_back(s.callbackUsPerReply);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const Rate b = bareDrain(granted);
        bare.push_back(b.perSecond);
        bareReceived.push_back(double(b.received));
        ratios.push_back(b.perSecond > 0 ? s.perSecond / b.perSecond : 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (placement == Placement::apart) {
            continue;
        }
        kernel.push_back(sharedPortDrain(receiveThreadsLike(granted)).perSecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        fromLibrary.push_back(libraryDrain(devices, FloodQueue::library).perSecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    const std::string setting = placement == Placement::apart ? ", the library's threads on processors apart" : "";
    const double ratio = median(fromSocket) / median(bare);
    row(fmt::format("throughput, descriptions/s to an async callback vs bare recvfrom (N={} queued in the socket{})",
                    devices, setting),
        fmt::format("{:.0f}/s", median(fromSocket)), fmt::format("{:.0f}/s", median(bare)),
        fmt::format("{:.0f}%", ratio * 100), "≥ 80%", verdict(ratio >= 0.8));
    if (placement == Placement::placed) {
        row(fmt::format("throughput, the callback thread alone (N={} queued in the library)", devices),
            fmt::format("{:.0f}/s", median(fromLibrary)), fmt::format("{:.0f}/s", median(bare)),
            fmt::format("{:.0f}%", median(fromLibrary) / median(bare) * 100), "-", "-");
        row(fmt::format("throughput, the kernel alone: {} sockets sharing a port, a thread each receiving batches and "
                        "doing nothing else (N={} queued)",
                        receiveThreadsLike(granted), devices),
            fmt::format("{:.0f}/s", median(kernel)), fmt::format("{:.0f}/s", median(bare)),
            fmt::format("{:.0f}%", median(kernel) / median(bare) * 100), "-", "-");
    }
    std::fprintf(stderr,
                 "note: throughput%s: median received %.0f (socket; %.0f of them before the drain was timed) and %.0f "
                 "(bare) of %zu; per-run ratios (socket) %s; the drain's library threads waited, runnable, for a "
                 "processor (share of the drain, per thread on average, per run) %s; the callback thread's processor "
                 "time per description (µs, per run) %s; a socket asking for %d bytes of receive buffer was granted "
                 "%d\n",
                 setting.c_str(), median(socketReceived), median(socketEarly), median(bareReceived), devices,
                 perRun(ratios, percentage).c_str(), perRun(waitShares, percentage).c_str(),
                 perRun(callbackUs, microseconds).c_str(), RECEIVE_BUFFER_BYTES, granted);
}

// --- Deadline and memory.

struct Timed {
    size_t found = 0;
    double seconds = 0;
};

Timed timedSearch(const char* request)
{
    const auto start = Clock::now();
    const SearchResult result = searchDevice(request);
    Timed timed;
    timed.seconds = elapsedUs(start, Clock::now()) / 1e6;
    if (result.code == TK_OK) {
        timed.found = json::parse(result.data).size();
    }
    std::free(const_cast<char*>(result.data));
    return timed;
}

void deadline(size_t devices, int runs)
{
    auto sim = startDevices(devices);
    const std::string silent = fmt::format("[\"{}\"]", SILENT_ADDRESS);
    std::vector<double> lateMs;
    std::vector<double> silentLateMs;
    std::vector<double> found;
    for (int run = 0; run < runs; ++run) {
        const Timed answered = timedSearch(nullptr);
        lateMs.push_back((answered.seconds - TK_SEARCH_TIMEOUT) * 1000);
        found.push_back(double(answered.found));
        silentLateMs.push_back((timedSearch(silent.c_str()).seconds - TK_SEARCH_TIMEOUT) * 1000);
    }
    row(fmt::format("deadline, searchDevice returns after 2 s, {} devices answering (silent address beside)", devices),
        fmt::format("+{:.1f} ms", median(lateMs)), fmt::format("+{:.1f} ms", median(silentLateMs)), "-", "≤ 50 ms",
        verdict(median(lateMs) <= 50));
    row(fmt::format("result array build, {} descriptions (lateness minus the silent search's)", devices),
        fmt::format("{:.1f} ms", median(lateMs) - median(silentLateMs)), "-", "-", "-", "-");
    std::fprintf(stderr, "note: deadline: median %.0f of %zu devices in the result\n", median(found), devices);
}

// The named figure of /proc/self/status, in KiB.
long statusKiB(const std::string& name)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::atol(line.c_str() + name.size() + 1);
        }
    }
    return -1;
}

void silentRound(int threads, std::atomic<int>& unexpected)
{
    std::vector<std::thread> hosts;
    for (int t = 0; t < threads; ++t) {
        hosts.emplace_back([&unexpected] {
            const std::string request = fmt::format("[\"{}\"]", SILENT_ADDRESS);
            const SearchResult result = searchDevice(request.c_str());
            if (result.code != TK_ERR_TIMEOUT) {
                ++unexpected;
            }
            std::free(const_cast<char*>(result.data));
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
}

void memory(int calls, int threads)
{
    std::atomic<int> unexpected{0};
    const long initial = statusKiB("VmRSS");
    // The first round creates the transport and the thread stacks the rest reuse.
    silentRound(threads, unexpected);
    const long before = statusKiB("VmRSS");
    for (int done = 0; done < calls; done += threads) {
        silentRound(std::min(threads, calls - done), unexpected);
    }
    const long after = statusKiB("VmRSS");
    const long growth = after - before;
    row(fmt::format("memory, RSS over {} searchDevice calls to a silent address, {} threads at a time", calls, threads),
        fmt::format("{:+} KiB ({} → {} KiB)", growth, before, after), "-", "-", "< 1 MiB growth",
        verdict(growth < 1024));
    std::fprintf(stderr, "note: memory: %ld KiB before the first search; %d calls did not time out as expected\n",
                 initial, unexpected.load());
}

void peak(size_t devices)
{
    auto sim = startDevices(devices);
    const long before = statusKiB("VmRSS");
    const Timed answered = timedSearch(nullptr);
    row(fmt::format("memory, peak RSS of one {}-device search ({} found)", devices, answered.found),
        fmt::format("{:.1f} MiB (from {:.1f} MiB)", double(statusKiB("VmHWM")) / 1024, double(before) / 1024), "-", "-",
        "-", "-");
}

// --- Many short searches that hosts control: what stays behind.

int openDescriptors()
{
    int count = 0;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (readdir(fds)) {
            ++count;
        }
        closedir(fds);
    }
    return count;
}

struct EndCount {
    std::mutex mutex;
    std::condition_variable changed;
    int ended = 0;

    static void onEnd(void* context, const VestraSearchEnd*)
    {
        auto* self = static_cast<EndCount*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        ++self->ended;
        self->changed.notify_all();
    }
};

// atOnce asynchronous searches of a silent address, each with a 10 ms time-out,
// started together; returns once all have ended.
void silentSearches(int atOnce)
{
    EndCount ends;
    std::vector<VestraSearch*> searches;
    const std::string request = fmt::format("[\"{}\"]", SILENT_ADDRESS);
    for (int k = 0; k < atOnce; ++k) {
        VestraSearch* search = vestraSearchNew(request.c_str());
        vestraSearchSetTimeout(search, 10);
        vestraSearchSetCallbacks(search, nullptr, EndCount::onEnd, &ends);
        vestraSearchStart(search);
        searches.push_back(search);
    }
    {
        std::unique_lock<std::mutex> lock(ends.mutex);
        ends.changed.wait(lock, [&] { return ends.ended == atOnce; });
    }
    for (VestraSearch* search : searches) {
        vestraSearchFree(search);
    }
}

void searches(int count, int atOnce)
{
    silentSearches(atOnce);                                        // the transport, the clock and the callback threads
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // idle callback threads end
    const long before = statusKiB("VmRSS");
    const long threadsBefore = statusKiB("Threads");
    const int descriptorsBefore = openDescriptors();
    const auto start = Clock::now();
    for (int done = 0; done < count; done += atOnce) {
        silentSearches(std::min(atOnce, count - done));
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const long growth = statusKiB("VmRSS") - before;
    row(fmt::format("memory, RSS over {} vestraSearch searches of a silent address, 10 ms time-out, {} at once", count,
                    atOnce),
        fmt::format("{:+} KiB in {:.0f} s; threads {} → {}, descriptors {} → {}", growth, seconds, threadsBefore,
                    statusKiB("Threads"), descriptorsBefore, openDescriptors()),
        "-", "-", "< 1 MiB growth, threads and descriptors unchanged",
        verdict(growth < 1024 && statusKiB("Threads") == threadsBefore && openDescriptors() == descriptorsBefore));
}

std::string selfPath()
{
    char path[4096] = {};
    const ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
    if (n <= 0) {
        fail("cannot find this program's path");
    }
    return std::string(path, size_t(n));
}

long number(char** argv, int index, int argc)
{
    if (index >= argc) {
        fail("missing argument; see the usage at the top of bench/net_bench.cpp");
    }
    return std::atol(argv[index]);
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo") {
        echo();
        return 0;
    }
    privlan::requirePrivateLan();
    // A stock-limits shim (scripts/bench) is for this process, not the simulators it starts.
    unsetenv("LD_PRELOAD");
    if (mode == "completeness") {
        completeness(size_t(number(argv, 2, argc)), int(number(argv, 3, argc)), int(number(argv, 4, argc)),
                     argc > 5 && std::string(argv[5]) == "controlled");
    } else if (mode == "once" && argc > 2) {
        once(argv[2], argc > 3 ? unsigned(number(argv, 3, argc)) : 0, argc > 4 ? unsigned(number(argv, 4, argc)) : 0);
    } else if (mode == "searches") {
        searches(int(number(argv, 2, argc)), int(number(argv, 3, argc)));
    } else if (mode == "latency") {
        latency(selfPath(), int(number(argv, 2, argc)));
    } else if (mode == "throughput") {
        throughput(size_t(number(argv, 2, argc)), int(number(argv, 3, argc)),
                   argc > 4 && std::string(argv[4]) == "apart" ? Placement::apart : Placement::placed);
    } else if (mode == "deadline") {
        deadline(size_t(number(argv, 2, argc)), int(number(argv, 3, argc)));
    } else if (mode == "memory") {
        memory(int(number(argv, 2, argc)), int(number(argv, 3, argc)));
    } else if (mode == "peak") {
        peak(size_t(number(argv, 2, argc)));
    } else {
        fail("unknown mode '" + mode + "'; see the usage at the top of bench/net_bench.cpp");
    }
    return 0;
}
