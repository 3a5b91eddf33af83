// Replies shaped like the simulated devices' ones, for the benchmarks that
// feed the library without a network.
#pragma once

#include <cstddef>
#include <string>

#include "commondefine.h"
#include "protocol/protocolanalysis.h"

// Device n's description, exactly 300 bytes; distinct for each n.
inline std::string replyBody(std::size_t n)
{
    std::string body = R"({"model":"VK-SIM","name":"sim-)" + std::to_string(n) + R"(","pad":")";
    body += std::string(300 - body.size() - 2, 'x');
    return body + "\"}";
}

// body as a device sends it: the reply's header, then body.
inline ByteBuffer replyPacket(const std::string& body)
{
    ByteBuffer packet;
    ProtocolAnalysis::getAlphaByteArray(packet, PACKET_MAGIC, 0, SEARCH_PACKET_TYPE, en_WHAT_SEARCH, 0, true,
                                        ByteBuffer(body.begin(), body.end()));
    return packet;
}
