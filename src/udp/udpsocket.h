#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "xudp.h"

enum EnumUdpInitState : int32_t {
    normal = 0,
    error = -1,
};

// Called once per datagram, on a receive thread: the datagram's bytes and the
// sender's dotted-decimal address (no port).
using ReceiveCallback = std::function<void(std::vector<uint8_t>, std::string)>;

// The UDP transport: a set of endpoints, one receive thread each. Linux opens one
// endpoint on the any-address; Windows one per local IPv4 address. A receive
// thread drains its socket before it delivers, so a burst of replies waits in
// the thread's backlog rather than overflowing the kernel's socket buffer.
class UdpSocket {
public:
    UdpSocket();
    // Wakes every receive thread and waits for it to end.
    ~UdpSocket();
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Sends str to ip and the low 16 bits of port through every endpoint.
    EnumUdpInitState sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> str);
    // Windows: opens endpoints for local addresses that appeared since the set was
    // built and retires those whose address is gone; an unchanged set costs no
    // socket. Linux: nothing to do. Waits for retired endpoints' receive threads,
    // so it must not be called while a lock that dispatch takes is held.
    void followAddressChanges();
    void onReceive(ReceiveCallback resultCallBack);
    struct Datagram {
        std::vector<uint8_t> bytes;
        std::string sender;
    };

    // One receive into buffer; the datagram joins backlog, or is dropped while no
    // callback is set. False when the receive failed.
    bool recvData(XUdp* udp, std::vector<uint8_t>& buffer, std::deque<Datagram>& backlog);

private:
    using Endpoints = std::map<std::string, std::shared_ptr<XUdp>>;
    // The endpoints the set starts with; each platform has its own way
    // (udpsocket_<platform>.cpp).
    static Endpoints openEndpoints();
    // Adds udp under key, unless key is taken, and starts its receive thread.
    void addEndpoint(const std::string& key, std::shared_ptr<XUdp> udp);
    // Takes key's endpoint out of the set, wakes its receive thread and waits for
    // it to end; the endpoint's socket is closed by the time this returns.
    void retireEndpoint(const std::string& key);
    // Waits for a receive thread that has been told to end.
    static void endReceiver(std::thread& thread);
    void receiveLoop(std::shared_ptr<XUdp> udp);
    void deliver(Datagram& datagram);
    std::shared_ptr<const ReceiveCallback> currentCallback() const;
    void stopReceiving();

    std::atomic<bool> m_stop{false};
    mutable std::mutex m_callbackMutex;
    std::shared_ptr<const ReceiveCallback> m_resultCallBack;
    // Guards m_sockets and m_threads: searches send while another search changes the set.
    std::mutex m_endpointsMutex;
    Endpoints m_sockets;
    std::map<const XUdp*, std::thread> m_threads;
};

// Platform settings of the receive path, defined beside openEndpoints.
extern const std::chrono::milliseconds FAILED_RECEIVE_PAUSE;
// The interfaces a datagram to ip leaves through, once each; 0 leaves the choice
// to the routing table. Defined beside openEndpoints.
std::vector<unsigned> outgoingInterfaces(const std::string& ip);
// Large enough that a burst of thousands of replies waits in the kernel, not lost.
constexpr int RECEIVE_BUFFER_BYTES = 32 * 1024 * 1024;
