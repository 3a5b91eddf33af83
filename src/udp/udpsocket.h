#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport.h"
#include "xudp.h"

// The UDP transport: a set of endpoints, one receive thread each. Linux opens one
// endpoint on the any-address; Windows one per local IPv4 address. A receive
// thread only receives and hands each datagram to the callback, which routes it
// without running any host code, so the socket is emptied as fast as it fills.
class UdpSocket : public Transport {
public:
    UdpSocket();
    // Wakes every receive thread and waits for it to end.
    ~UdpSocket() override;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Sends str to ip and the low 16 bits of port through every endpoint.
    EnumUdpInitState sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> str) override;
    void onReceive(ReceiveCallback resultCallBack) override;
    void closeInheritedSockets() override;

    // One receive into buffer, handed to the callback (dropped while none is set);
    // from holds the sender, and keeps the previous one when the receive fails.
    // False when the receive failed.
    bool recvData(XUdp* udp, std::vector<uint8_t>& buffer, sockaddr_in& from);

private:
    // Builds m_sockets; each platform has its own way (udpsocket_<platform>.cpp).
    void openEndpoints();
    void receiveLoop(std::shared_ptr<XUdp> udp);
    std::shared_ptr<const ReceiveCallback> currentCallback() const;
    void stopReceiving();

    std::atomic<bool> m_stop{false};
    mutable std::mutex m_callbackMutex;
    std::shared_ptr<const ReceiveCallback> m_resultCallBack;
    std::map<std::string, std::shared_ptr<XUdp>> m_sockets;
    std::vector<std::thread> m_threads;
};

// Platform settings of the receive path, defined beside openEndpoints.
extern const std::chrono::milliseconds FAILED_RECEIVE_PAUSE;
// Large enough that a burst of thousands of replies waits in the kernel, not lost.
constexpr int RECEIVE_BUFFER_BYTES = 32 * 1024 * 1024;
