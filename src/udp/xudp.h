#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "socketcompat.h"

// One IPv4 UDP socket with broadcast permission. Every Send and Recv prints a
// trace line on standard output.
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
    // that names no address sends nothing. The trace line is printed either way.
    int Send(const uint8_t* buf, int size, const char* ip, uint16_t port);
    // The same out of one interface, by index (Linux; 0 lets the routing table choose).
    int Send(const uint8_t* buf, int size, const char* ip, uint16_t port, unsigned outInterface);
    int Recv(uint8_t* buf, int bufsize, sockaddr_in& from) const;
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

    // A socket handle fits in intptr_t on every platform, Windows' 64-bit SOCKET included.
    // Atomic: on Windows the destructor's thread closes it under a waiting receiver.
    std::atomic<intptr_t> usock{-1};
    std::mutex mtx;
    std::string bindIP = "0.0.0.0";
    uint16_t bindPort = 0;

private:
    std::atomic<bool> m_woken{false};
};
