#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "socketcompat.h"

// Room for the datagrams one RecvBatch takes in, each slot large enough for the
// largest UDP datagram so every datagram is delivered whole.
class DatagramBatch {
public:
    static constexpr size_t SLOTS = 64;
    static constexpr size_t SLOT_BYTES = 65536;

    // Left uninitialised: only the bytes the kernel writes are ever touched.
    DatagramBatch() : m_bytes(new uint8_t[SLOTS * SLOT_BYTES]) {}

    uint8_t* slot(size_t i) { return m_bytes.get() + i * SLOT_BYTES; }
    const uint8_t* slot(size_t i) const { return m_bytes.get() + i * SLOT_BYTES; }

    // Datagrams received by the last RecvBatch, their sizes and senders.
    size_t count = 0;
    std::array<int, SLOTS> sizes{};
    std::array<sockaddr_in, SLOTS> senders{};
    // The index of the interface each arrived on, where the socket reports it
    // (Linux, with IP_PKTINFO enabled on it); 0 elsewhere.
    std::array<unsigned, SLOTS> arrivals{};
    // What the last RecvBatch returned: the count, or the failed receive's result.
    int result = 0;
    // The last sender seen, which a failed receive's trace line names.
    sockaddr_in previousSender{};

private:
    std::unique_ptr<uint8_t[]> m_bytes;
};

// One IPv4 UDP socket with broadcast permission. Every Send and Recv hands a
// trace line to the trace module, which writes it where the host chose:
// standard output by default, standard error, or nowhere (see trace.h).
class XUdp {
public:
    XUdp();
    virtual ~XUdp();
    XUdp(const XUdp&) = delete;
    XUdp& operator=(const XUdp&) = delete;

    // 0 on success, -1 on failure.
    int CreateSocket();
    void Close();
    // Binds to a system-chosen port when port is 0 and allows broadcast.
    // The Linux build always binds the any-address.
    bool Bind(std::string ip, uint16_t port);
    // ip is dotted decimal (leading zeros decimal, one final dot allowed); a text
    // that names no address sends nothing. The trace line is printed either way,
    // with the size asked for; the call returns the count of bytes sent. Linux: a full
    // send buffer is waited for, at most a second, and then the datagram is given up.
    int Send(const uint8_t* buf, int size, const char* ip, uint16_t port);
    // The same out of one interface, by index (Linux; 0 lets the routing table choose).
    int Send(const uint8_t* buf, int size, const char* ip, uint16_t port, unsigned outInterface);
    // The same, unless the datagram cannot leave at once for want of room in the
    // send buffer (or the platform cannot send without possibly waiting): false
    // then, and nothing was sent or traced.
    bool TrySend(const uint8_t* buf, int size, const char* ip, uint16_t port, unsigned outInterface);
    int Recv(uint8_t* buf, int bufsize, sockaddr_in& from) const;
    // Waits for a datagram, then takes in as many as are queued, up to a batch
    // (Linux, with each one's arrival interface; one at a time on Windows).
    // Returns the count, or the failed receive's result. Prints nothing:
    // TraceBatch does, once the datagrams are on their way.
    int RecvBatch(DatagramBatch& batch) const;
    // The last RecvBatch's trace lines, the same as Recv's, to the stream
    // together; a failed receive's names the previous sender, as Recv's does.
    void TraceBatch(DatagramBatch& batch) const;
    int SetRecvTimeout(int sec);
    int SetSendTimeout(int sec);
    // Asks for a receive buffer of at least bytes; returns what the system granted.
    int SetRecvBufferSize(int bytes);
    // Makes a receive that waits on this socket return, so its thread can end.
    // That last receive is not a datagram and prints no trace line.
    void WakeReceiver();
    // True once WakeReceiver was called: the endpoint is done receiving.
    bool Woken() const { return m_woken; }

    // Dotted text to a host-order number, first piece most significant.
    static unsigned long StrIp4ToValue(const char* strIp);
    static std::string AddressText(const in_addr& address);

    // What usock holds while no socket is open: before CreateSocket, after a
    // failed one and after Close. Descriptor 0 is a socket like any other.
    static constexpr intptr_t NO_SOCKET = -1;

    // A socket handle fits in intptr_t on every platform, Windows' 64-bit SOCKET
    // included (INVALID_SOCKET reads as NO_SOCKET). Atomic: on Windows the
    // destructor's thread closes it under a waiting receiver.
    std::atomic<intptr_t> usock{NO_SOCKET};
    // Serialises CreateSocket, Bind and the destructor, so a socket is never
    // closed while it is being bound. Send and Recv take no lock: they only read
    // usock, and a receive thread must not wait for a sender.
    std::mutex mtx;
    std::string bindIP = "0.0.0.0";
    uint16_t bindPort = 0;

private:
    // Send's work, waiting up to wait for room; nullopt when it would have had to
    // wait longer for the first byte to leave (never with a wait).
    std::optional<int> SendWaitingUpTo(const uint8_t* buf, int size, const char* ip, uint16_t port,
                                       unsigned outInterface, std::chrono::milliseconds wait);

    std::atomic<bool> m_woken{false};
};
