#pragma once

// vestra-discover's targets: IPv4 addresses, CIDR blocks and last-number ranges.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// The largest block a target may name, a /16, and the most addresses of one search.
constexpr int SHORTEST_PREFIX = 16;
constexpr size_t MOST_ADDRESSES = 65536;

struct TargetError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Four decimal numbers 0-255 without leading zeros, like inet_pton.
std::optional<uint32_t> parseIPv4(const std::string& text);
std::string ipv4Text(uint32_t address);

// Expands each target, in order and without repeats:
//   a.b.c.d      that address
//   a.b.c.d/N    every host of the block, N from 16 to 32; the network and
//                broadcast addresses are left out up to /30; host bits are ignored
//   a.b.c.d-e    a.b.c.d up to a.b.c.e
// Throws TargetError naming the target that is none of these or too large, or
// when all of them name more than MOST_ADDRESSES addresses.
std::vector<std::string> expandTargets(const std::vector<std::string>& targets);
