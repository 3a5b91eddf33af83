#pragma once

// What tests/lan/hostile_sender.cpp sends, shared with the tests that check what a
// search made of it.

#include <cstddef>
#include <cstdint>
#include <string>

#include "support/nesting.h"

namespace hostile {

// Every flood datagram comes from one of these device-side addresses, which no
// search asks: 10.77.250.1 ... 10.77.250.SOURCE_COUNT.
constexpr int SOURCE_COUNT = 16;
inline std::string sourceAddress(int index)
{
    return "10.77.250." + std::to_string(index + 1);
}

// Bodies that fill a 60 KB datagram, nested far deeper than any description.
constexpr std::size_t DEEP_BODY_BYTES = 60000;
inline std::string deepArrayBody()
{
    return nesting::nestedArrays(DEEP_BODY_BYTES / 2);
}
inline std::string deepObjectBody()
{
    return nesting::nestedObjects((DEEP_BODY_BYTES - 1) / 6);
}

// The body of an unasked search reply; its description is this object with "ip".
inline std::string intruderBody(uint32_t serial)
{
    return R"({"intruder":)" + std::to_string(serial) + "}";
}

// A flood reply: a valid search reply of about bytes bytes whose description
// differs for every serial.
inline std::string floodBody(uint32_t serial, std::size_t bytes)
{
    const std::string head = R"({"flood":)" + std::to_string(serial) + R"(,"pad":")";
    return head + std::string(bytes > head.size() + 2 ? bytes - head.size() - 2 : 0, 'f') + "\"}";
}

// The member that marks a reply of another packet type; no search may see it.
constexpr const char* OTHER_TYPE_MEMBER = "otherType";

}  // namespace hostile
