#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

enum EnumUdpInitState : int32_t {
    normal = 0,
    error = -1,
};

// Called once per datagram, on a receive thread: the datagram's bytes and the
// sender's dotted-decimal address (no port).
using ReceiveCallback = std::function<void(std::vector<uint8_t>, std::string)>;

// What the coordinator needs from the network: UdpSocket on the wire, a
// recording fake in tests.
class Transport {
public:
    virtual ~Transport() = default;
    // Sends bytes to ip and the low 16 bits of port; error when there is no
    // socket to send through at all. May wait for room in the send buffer: called
    // on the query sender's thread only.
    virtual EnumUdpInitState sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> bytes) = 0;
    // Sends bytes from the calling thread when that cannot wait: true once they
    // went out (or failed for good); false when any of them would have had to
    // wait for room, or the transport cannot send without possibly waiting.
    // What already went out before a false stays out.
    virtual bool trySendData(const std::string&, uint32_t, const std::vector<uint8_t>&) { return false; }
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
