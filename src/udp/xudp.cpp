#include "xudp.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "ipv4text.h"
#include "trace.h"

namespace {

#ifdef _WIN32
using SockLen = int;
SOCKET native(intptr_t sock)
{
    return SOCKET(sock);
}

void startNetworking()
{
    static std::once_flag started;
    std::call_once(started, [] {
        WSADATA wsaData;
        WSAStartup(0x0202, &wsaData);
    });
}

int closeSocket(intptr_t sock)
{
    return closesocket(native(sock));
}

uint32_t bindAddress(const std::string& ip)
{
    return htonl(uint32_t(XUdp::StrIp4ToValue(ip.c_str())));
}

int setTimeoutOption(intptr_t sock, int option, int sec)
{
    const DWORD milliseconds = DWORD(sec) * 1000;
    return setsockopt(native(sock), SOL_SOCKET, option, reinterpret_cast<const char*>(&milliseconds),
                      sizeof(milliseconds));
}

constexpr bool REPORTS_SEND_TIMEOUT = false;

// Windows has no way to pass the size limit; SO_RCVBUF is honoured as asked.
int forceRecvBufferSize(intptr_t, int)
{
    return -1;
}

// On Windows only closing the socket makes a blocked recvfrom return.
void wakeReceiver(XUdp& udp)
{
    udp.Close();
}

// One datagram per call, always waiting: winsock has no batch receive.
int receiveMany(intptr_t sock, DatagramBatch& batch)
{
    SockLen length = sizeof(sockaddr_in);
    const int n = recvfrom(native(sock), reinterpret_cast<char*>(batch.slot(0)), int(DatagramBatch::SLOT_BYTES), 0,
                           reinterpret_cast<sockaddr*>(&batch.senders[0]), &length);
    if (n < 0) {
        return n;
    }
    batch.sizes[0] = n;
    return 1;
}

// A Windows endpoint is bound to one local address, which already picks the interface.
// The send blocks while the buffer is full; only the query sender's thread sends.
int sendDatagram(intptr_t sock, const char* data, int size, const sockaddr_in& to, unsigned)
{
    return sendto(native(sock), data, size, 0, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
}

// A Windows socket is either blocking or not for every call, and its receive
// thread needs it blocking: no send can skip waiting.
constexpr bool SENDS_CAN_SKIP_WAITING = false;

// A blocking send never reports a full buffer.
bool lacksRoom()
{
    return false;
}

bool waitForRoom(intptr_t, std::chrono::steady_clock::time_point)
{
    return false;
}
#else
using SockLen = socklen_t;
int native(intptr_t sock)
{
    return int(sock);
}

void startNetworking() {}

int closeSocket(intptr_t sock)
{
    return close(native(sock));
}

uint32_t bindAddress(const std::string&)
{
    return htonl(INADDR_ANY);
}

int setTimeoutOption(intptr_t sock, int option, int sec)
{
    timeval tv{};
    tv.tv_sec = sec;
    return setsockopt(native(sock), SOL_SOCKET, option, &tv, sizeof(tv));
}

constexpr bool REPORTS_SEND_TIMEOUT = true;

// Root may exceed net.core.rmem_max; everyone else is capped by it.
int forceRecvBufferSize(intptr_t sock, int bytes)
{
    return setsockopt(native(sock), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
}

// shutdown wakes a blocked recvfrom without freeing the descriptor under it.
void wakeReceiver(XUdp& udp)
{
    if (udp.usock != XUdp::NO_SOCKET) {
        shutdown(native(udp.usock), SHUT_RDWR);
    }
}

// Room for the one control message a socket with IP_PKTINFO adds to a datagram.
constexpr size_t CONTROL_BYTES = CMSG_SPACE(sizeof(in_pktinfo));

// The interface the message arrived on; 0 when the socket does not report it.
unsigned arrivalInterface(msghdr& message)
{
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(header), sizeof(info));
            return unsigned(info.ipi_ifindex);
        }
    }
    return 0;
}

// Waits for a datagram, then takes whatever is queued, up to a batch, with one system call.
int receiveMany(intptr_t sock, DatagramBatch& batch)
{
    std::array<mmsghdr, DatagramBatch::SLOTS> messages{};
    std::array<iovec, DatagramBatch::SLOTS> pieces{};
    alignas(cmsghdr) char controls[DatagramBatch::SLOTS][CONTROL_BYTES];  // only what the kernel writes is read
    for (size_t i = 0; i < DatagramBatch::SLOTS; ++i) {
        pieces[i] = {batch.slot(i), DatagramBatch::SLOT_BYTES};
        messages[i].msg_hdr.msg_iov = &pieces[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_name = &batch.senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
        messages[i].msg_hdr.msg_control = controls[i];
        messages[i].msg_hdr.msg_controllen = CONTROL_BYTES;
    }
    const int n = recvmmsg(native(sock), messages.data(), DatagramBatch::SLOTS, MSG_WAITFORONE, nullptr);
    for (int i = 0; i < n; ++i) {
        // After shutdown the socket reads as ended: a message with no sender, not a datagram.
        if (messages[size_t(i)].msg_hdr.msg_namelen == 0) {
            return i;
        }
        batch.sizes[size_t(i)] = int(messages[size_t(i)].msg_len);
        batch.arrivals[size_t(i)] = arrivalInterface(messages[size_t(i)].msg_hdr);
    }
    return n;
}

// IP_PKTINFO picks the interface for this one datagram: unlike SO_BINDTODEVICE it
// needs no privilege and leaves the socket receiving from everywhere.
int sendDatagram(intptr_t sock, const char* data, int size, const sockaddr_in& to, unsigned outInterface)
{
    if (outInterface == 0) {
        return int(
            sendto(native(sock), data, size_t(size), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof(to)));
    }
    in_pktinfo info{};
    info.ipi_ifindex = int(outInterface);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(info))] = {};
    iovec bytes{const_cast<char*>(data), size_t(size)};
    msghdr message{};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof(to);
    message.msg_iov = &bytes;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = IPPROTO_IP;
    header->cmsg_type = IP_PKTINFO;
    header->cmsg_len = CMSG_LEN(sizeof(info));
    std::memcpy(CMSG_DATA(header), &info, sizeof(info));
    return int(sendmsg(native(sock), &message, MSG_DONTWAIT));
}

// Every send is MSG_DONTWAIT: whether to wait for room is the caller's choice.
constexpr bool SENDS_CAN_SKIP_WAITING = true;

// The failed send found no room: the buffer full of queries whose addresses are
// still being resolved, or the device queue full.
bool lacksRoom()
{
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS;
}

// After a send that lacked room: waits until there may be room, at most until
// deadline. False once the deadline has passed.
bool waitForRoom(intptr_t sock, std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
        return false;
    }
    if (errno == ENOBUFS) {
        // A full device queue does not show in poll: try again after a short pause.
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        return true;
    }
    pollfd writable{native(sock), POLLOUT, 0};
    poll(&writable, 1, int(left.count()));
    return true;
}
#endif

// How long one datagram may wait for room in the send buffer before it is given up.
constexpr auto MAX_WAIT_FOR_ROOM = std::chrono::seconds(1);

// Room for one receive line with a long address and port.
constexpr size_t RECV_LINE_BYTES = 64;

void appendRecvLine(std::string& lines, const sockaddr_in& from, const std::string& bindIP, uint16_t bindPort, int size)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&from.sin_addr);
    // Compiled: a burst formats tens of thousands of these on the receive threads.
    fmt::format_to(std::back_inserter(lines), FMT_COMPILE("recv udp {}.{}.{}.{}:{}->{}:{} Len:{}\r\n"), b[0], b[1],
                   b[2], b[3], ntohs(from.sin_port), bindIP, bindPort, size);
}

}  // namespace

XUdp::XUdp()
{
    startNetworking();
    readTraceEnvironmentOnce();
}

XUdp::~XUdp()
{
    std::lock_guard<std::mutex> lock(mtx);
    Close();
}

int XUdp::CreateSocket()
{
    std::lock_guard<std::mutex> lock(mtx);
    auto sock = socket(AF_INET, SOCK_DGRAM, 0);
    usock = sock == decltype(sock)(-1) ? NO_SOCKET : intptr_t(sock);
    return usock == NO_SOCKET ? -1 : 0;
}

void XUdp::Close()
{
    intptr_t sock = usock;
    if (sock != NO_SOCKET && usock.compare_exchange_strong(sock, NO_SOCKET)) {
        closeSocket(sock);
    }
}

bool XUdp::Bind(std::string ip, uint16_t port)
{
    std::lock_guard<std::mutex> lock(mtx);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = bindAddress(ip);
    if (bind(native(usock), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
        Close();
        return false;
    }
    sockaddr_in bound{};
    SockLen length = sizeof(bound);
    if (getsockname(native(usock), reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
        return false;
    }
    bindPort = ntohs(bound.sin_port);
    bindIP = AddressText(bound.sin_addr);
    const int32_t allow = 1;
    if (setsockopt(native(usock), SOL_SOCKET, SO_BROADCAST, reinterpret_cast<const char*>(&allow), sizeof(allow)) !=
        0) {
        Close();
        return false;
    }
    return true;
}

int XUdp::Send(const uint8_t* buf, int size, const char* ip, uint16_t port)
{
    return Send(buf, size, ip, port, 0);
}

int XUdp::Send(const uint8_t* buf, int size, const char* ip, uint16_t port, unsigned outInterface)
{
    return *SendWaitingUpTo(buf, size, ip, port, outInterface, MAX_WAIT_FOR_ROOM);
}

bool XUdp::TrySend(const uint8_t* buf, int size, const char* ip, uint16_t port, unsigned outInterface)
{
    return SENDS_CAN_SKIP_WAITING && SendWaitingUpTo(buf, size, ip, port, outInterface, {}).has_value();
}

std::optional<int> XUdp::SendWaitingUpTo(const uint8_t* buf, int size, const char* ip, uint16_t port,
                                         unsigned outInterface, std::chrono::milliseconds wait)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // A text that names no address sends nothing: inet_addr would make it the
    // broadcast address, and read leading zeros as octal.
    const std::optional<uint32_t> destination = parseDottedDecimal(ip);
    to.sin_addr.s_addr = htonl(destination.value_or(0));
    int sent = 0;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (destination && sent != size) {
        const int n = sendDatagram(usock, reinterpret_cast<const char*>(buf + sent), size - sent, to, outInterface);
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && lacksRoom() && sent == 0 && wait.count() == 0) {
            return std::nullopt;  // nothing went out and nothing is traced
        }
        if (n == 0 || !lacksRoom() || !waitForRoom(usock, deadline)) {
            break;
        }
    }
    // The size asked for, whether or not it went out: the result tells which.
    trace("send udp udp {}:{}->{}:{} Len:{}\r\n", bindIP, bindPort, ip, port, size);
    return sent;
}

int XUdp::Recv(uint8_t* buf, int bufsize, sockaddr_in& from) const
{
    SockLen length = sizeof(from);
    const int n = int(
        recvfrom(native(usock), reinterpret_cast<char*>(buf), bufsize, 0, reinterpret_cast<sockaddr*>(&from), &length));
    if (!m_woken && tracing()) {
        std::string line;
        appendRecvLine(line, from, bindIP, bindPort, n);
        traceLines(std::move(line));
    }
    return n;
}

int XUdp::RecvBatch(DatagramBatch& batch) const
{
    batch.result = receiveMany(usock, batch);
    batch.count = batch.result > 0 ? size_t(batch.result) : 0;
    return batch.result;
}

void XUdp::TraceBatch(DatagramBatch& batch) const
{
    if (!m_woken && tracing()) {
        std::string lines;
        lines.reserve((batch.count + 1) * RECV_LINE_BYTES);
        if (batch.result <= 0) {
            appendRecvLine(lines, batch.previousSender, bindIP, bindPort, batch.result);
        }
        for (size_t i = 0; i < batch.count; ++i) {
            appendRecvLine(lines, batch.senders[i], bindIP, bindPort, batch.sizes[i]);
        }
        traceLines(std::move(lines));
    }
    if (batch.count) {
        batch.previousSender = batch.senders[batch.count - 1];
    }
}

int XUdp::SetRecvTimeout(int sec)
{
    if (setTimeoutOption(usock, SO_RCVTIMEO, sec) != 0) {
        trace("set udp receive failed.\n");
        return -1;
    }
    trace("set udp recv timeout success. {} seconds\n", sec);
    return 0;
}

int XUdp::SetSendTimeout(int sec)
{
    if (setTimeoutOption(usock, SO_SNDTIMEO, sec) != 0) {
        trace("set udp send failed.");
        return -1;
    }
    if (REPORTS_SEND_TIMEOUT) {
        trace("set udp send timeout success. {} seconds\n", sec);
    }
    return 0;
}

int XUdp::SetRecvBufferSize(int bytes)
{
    if (forceRecvBufferSize(usock, bytes) != 0) {
        setsockopt(native(usock), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes), sizeof(bytes));
    }
    int granted = 0;
    SockLen length = sizeof(granted);
    getsockopt(native(usock), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted), &length);
    return granted;
}

void XUdp::WakeReceiver()
{
    m_woken = true;
    wakeReceiver(*this);
}

unsigned long XUdp::StrIp4ToValue(const char* strIp)
{
    // Only the first 15 characters count; empty pieces are skipped; each piece
    // reads like atoi and a piece above 255 spills into its neighbour.
    const std::string text = std::string(strIp).substr(0, 15);
    uint32_t pieces[4] = {};
    int count = 0;
    size_t start = 0;
    while (start < text.size() && count < 4) {
        size_t end = text.find('.', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            pieces[count++] = uint32_t(std::atoi(text.substr(start, end - start).c_str()));
        }
        start = end + 1;
    }
    return (pieces[0] << 24) + (pieces[1] << 16) + (pieces[2] << 8) + pieces[3];
}

std::string XUdp::AddressText(const in_addr& address)
{
    const auto* b = reinterpret_cast<const uint8_t*>(&address);
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}
