#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "transport.h"
#include "xudp.h"

// The UDP transport: a set of endpoints, one receive thread each. Linux opens one
// endpoint on the any-address, plus, when its granted buffer is small, listeners
// that share its port (each its own kernel buffer; a few receive threads serve
// them in groups; queries go out through the endpoint only);
// Windows one endpoint per local IPv4 address. A receive thread only receives and
// hands each datagram to the callback, which routes it without running any host
// code, so the socket is emptied as fast as it fills.
class UdpSocket : public Transport {
public:
    UdpSocket();
    // Wakes every receive thread and waits for it to end.
    ~UdpSocket() override;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;

    // Sends str to ip and the low 16 bits of port through every endpoint.
    EnumUdpInitState sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> str);
    // Through via only: Linux names it in each datagram (IP_PKTINFO); Windows
    // sends through the endpoints on that adapter's addresses.
    EnumUdpInitState sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> str,
                              InterfaceIndex via) override;
    bool trySendData(const std::string& ip, uint32_t port, const std::vector<uint8_t>& bytes,
                     InterfaceIndex via) override;
    // Windows: opens endpoints for local addresses that appeared since the set was
    // built and retires those whose address is gone; an unchanged set costs no
    // socket. Linux: opens the endpoint when it could not be opened before.
    // Waits for retired endpoints' receive threads, so it must not be called
    // while a lock that dispatch takes is held.
    void followAddressChanges() override;
    void onReceive(ReceiveCallback resultCallBack) override;
    // The class interface's callback: one call per datagram of at least one
    // byte, with a copy of its bytes and its sender's dotted-decimal address.
    using DatagramCallback = std::function<void(std::vector<uint8_t>, std::string)>;
    // Every datagram received from now on goes to resultCallBack, one by one,
    // on the thread that received it; empty drops them.
    void onReceive(DatagramCallback resultCallBack);
    // Linux: an interface that is up and holds an IPv4 address, loopback too,
    // by name or by one of those addresses. Windows: an adapter that is up,
    // holds one and is not the loopback adapter (no endpoint is bound there), by
    // friendly name, adapter name (the GUID text) or one of those addresses.
    std::optional<InterfaceIndex> findInterface(const std::string& nameOrAddress) override;
    bool hasEndpoint() override;
    void closeInheritedSockets() override;

    // One batch receive into batch, handed to the callback as datagrams (the
    // caller's, kept across receives so it is allocated once), in arrival order;
    // dropped while no callback is set. False when the receive failed. Each
    // arrived on boundInterface, or where the batch says when that is ANY_INTERFACE.
    bool recvData(XUdp* udp, DatagramBatch& batch, std::vector<ReceivedDatagram>& datagrams,
                  InterfaceIndex boundInterface = ANY_INTERFACE);
    // The class interface's receive step: one receive on udp, whatever endpoint
    // it is, traced; a datagram goes to the callback on the calling thread.
    void recvData(XUdp* udp);

private:
    void route(const DatagramBatch& batch, std::vector<ReceivedDatagram>& datagrams,
               InterfaceIndex boundInterface) const;
    // A socket that sends and receives, and the one interface it is bound to:
    // Windows binds each to an address of one adapter; ANY_INTERFACE for the
    // Linux endpoint, which serves every interface and is told each datagram's.
    struct Endpoint {
        std::shared_ptr<XUdp> udp;
        InterfaceIndex boundInterface = ANY_INTERFACE;
    };
    using Endpoints = std::map<std::string, Endpoint>;
    // The endpoints the set starts with; each platform has its own way
    // (udpsocket_<platform>.cpp).
    static Endpoints openEndpoints();
    // Receive-only sockets on the endpoints' port, where the platform shares one,
    // in groups: each group is served by one receive thread.
    using ListenerGroup = std::vector<std::shared_ptr<XUdp>>;
    static std::vector<ListenerGroup> openListeners(const Endpoints& endpoints);
    // Opens the platform's endpoints and listeners and starts their receive threads.
    void openAll();
    // The endpoints a datagram may leave through when it must leave through via.
    Endpoints endpointsFor(InterfaceIndex via);
    // Adds endpoint under key, unless key is taken, and starts its receive thread.
    void addEndpoint(const std::string& key, Endpoint endpoint);
    void addListeners(ListenerGroup group);
    // Takes key's endpoint out of the set, wakes its receive thread and waits for
    // it to end; the endpoint's socket is closed by the time this returns.
    void retireEndpoint(const std::string& key);
    // Waits for a receive thread that has been told to end.
    static void endReceiver(std::thread& thread);
    void receiveLoop(std::shared_ptr<XUdp> udp, InterfaceIndex boundInterface);
    // Receives from whichever socket of the group has datagrams, until stopped.
    void listenLoop(ListenerGroup group);
    std::shared_ptr<const ReceiveCallback> currentCallback() const;
    void stopReceiving();

    std::atomic<bool> m_stop{false};
    mutable std::mutex m_callbackMutex;
    std::shared_ptr<const ReceiveCallback> m_resultCallBack;
    // Guards m_sockets, m_listeners and m_threads: searches send while another
    // search changes the set.
    std::mutex m_endpointsMutex;
    Endpoints m_sockets;
    std::vector<std::shared_ptr<XUdp>> m_listeners;
    std::map<const XUdp*, std::thread> m_threads;
    // Taken before m_endpointsMutex: one search at a time brings the set up to
    // date, so an address's endpoint is opened once.
    std::mutex m_followMutex;
};

// Platform settings of the receive path, defined beside openEndpoints.
extern const std::chrono::milliseconds FAILED_RECEIVE_PAUSE;
// poll on the platform: waits, without a time limit, until one of the sockets
// is ready as asked. Defined beside openEndpoints.
int pollSockets(pollfd* sockets, unsigned count);
// The interfaces a datagram to ip leaves through, once each, when it may leave
// through via (ANY_INTERFACE: through any); 0 leaves the choice to the routing
// table. Defined beside openEndpoints.
std::vector<unsigned> outgoingInterfaces(const std::string& ip, InterfaceIndex via);
// Large enough that a burst of thousands of replies waits in the kernel, not lost.
constexpr int RECEIVE_BUFFER_BYTES = 32 * 1024 * 1024;
