#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "udp/transport.h"

// A receive callback that hands each datagram of a batch on by itself: a copy of
// its bytes, its sender and the interface it arrived on.
inline ReceiveCallback eachDatagram(std::function<void(std::vector<uint8_t>, std::string, InterfaceIndex)> each)
{
    return [each = std::move(each)](const std::vector<ReceivedDatagram>& datagrams) {
        for (const ReceivedDatagram& datagram : datagrams) {
            each(std::vector<uint8_t>(datagram.bytes, datagram.bytes + datagram.size), datagram.sender,
                 datagram.arrival);
        }
    };
}

// A batch of one, as a receive thread hands it on.
inline std::vector<ReceivedDatagram> batchOfOne(const std::vector<uint8_t>& bytes, const std::string& sender,
                                                InterfaceIndex arrival = ANY_INTERFACE)
{
    return {ReceivedDatagram{bytes.data(), bytes.size(), sender, arrival}};
}
