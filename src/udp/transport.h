#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

enum EnumUdpInitState : int32_t {
    normal = 0,
    error = -1,
};

// An interface by its index (Linux: the kernel's interface index; Windows: the
// adapter's IfIndex). 0 stands for every interface, or for one not known.
using InterfaceIndex = unsigned;
constexpr InterfaceIndex ANY_INTERFACE = 0;

// Called once per datagram, on a receive thread: the datagram's bytes, the
// sender's dotted-decimal address (no port) and the interface it arrived on.
using ReceiveCallback = std::function<void(std::vector<uint8_t>, std::string, InterfaceIndex)>;

// What the coordinator needs from the network: UdpSocket on the wire, a
// recording fake in tests.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends bytes to ip and the low 16 bits of port, through the interface via
    // only unless it is ANY_INTERFACE; error, and nothing sent, when there is no
    // socket to send through: none at all, or none on via (Windows, where each
    // socket is bound to an address of one adapter: that adapter went away).
    // May wait for room in the send buffer: called on the query sender's thread only.
    virtual EnumUdpInitState sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> bytes,
                                      InterfaceIndex via) = 0;
    // Sends bytes from the calling thread when that cannot wait: true once they
    // went out (or failed for good); false when any of them would have had to
    // wait for room, there is no socket to send through (as for sendData), or
    // the transport cannot send without possibly waiting.
    // What already went out before a false stays out.
    virtual bool trySendData(const std::string&, uint32_t, const std::vector<uint8_t>&, InterfaceIndex)
    {
        return false;
    }
    // The interface with that name, or holding that IPv4 address (dotted
    // decimal); nullopt when the host has none such now.
    virtual std::optional<InterfaceIndex> findInterface(const std::string&) { return std::nullopt; }
    // Whether there is a socket to send through, so that a search can fail
    // before it registers anything.
    virtual bool hasEndpoint() = 0;
    // Every datagram received from now on goes to resultCallBack; empty drops them.
    virtual void onReceive(ReceiveCallback resultCallBack) = 0;
    // Brings the transport up to date with the host's addresses, where it
    // follows them; called before each search, with no lock held.
    virtual void followAddressChanges() {}
    // In a child process after fork, where the receive threads do not exist:
    // closes the child's copies of the sockets, taking no lock.
    virtual void closeInheritedSockets() {}
};
