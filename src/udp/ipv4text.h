#pragma once

#include <cstdint>
#include <optional>
#include <string>

// 255.255.255.255, in host order.
constexpr uint32_t LIMITED_BROADCAST = 0xFFFFFFFF;

// The address that a target text names, in host order (first number most
// significant): four decimal numbers of 0 to 255, each read as decimal whatever
// its leading zeros, and at most one final dot. Nothing for any other text, so
// a text that names no address can never become some other destination.
std::optional<uint32_t> parseDottedDecimal(const std::string& text);

// The plain dotted-decimal form of an address, as a reply's sender is written.
std::string dottedDecimal(uint32_t address);

// One address a search asks: the number that its queries, registrations and
// pace go by, and the text the host wrote, which the query is sent and traced
// under.
struct Target {
    uint32_t address = 0;
    std::string text;

    bool isBroadcast() const { return address == LIMITED_BROADCAST; }
    bool operator==(const Target& other) const { return address == other.address && text == other.text; }
    bool operator<(const Target& other) const
    {
        return address != other.address ? address < other.address : text < other.text;
    }
};
