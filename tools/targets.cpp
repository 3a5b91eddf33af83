/*
 * Parses IPv4 addresses and turns target texts into the list of dotted-decimal addresses to
 * search. block decides the form of one target by its separators, and cidrBlock or range turns it
 * into an inclusive first-to-last span. expandTargets walks each span, dropping repeats and
 * enforcing MOST_ADDRESSES. parseNumber checks each decimal field for parseIPv4, the prefix and
 * the range end.
 */
#include "targets.h"

#include <unordered_set>

namespace {

// A decimal number from 0 to limit, without sign, spaces or leading zeros.
std::optional<uint32_t> parseNumber(const std::string& text, uint32_t limit)
{
    // At most three digits keeps the value below 1000, so it cannot overflow before the limit
    // check; "0" passes but "07" does not.
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + uint32_t(c - '0');
    }
    return value <= limit ? std::optional<uint32_t>(value) : std::nullopt;
}

struct Block {
    uint32_t first;
    uint32_t last;
};

Block cidrBlock(const std::string& target, size_t slash)
{
    const auto base = parseIPv4(target.substr(0, slash));
    const auto prefix = parseNumber(target.substr(slash + 1), 32);
    if (!base || !prefix) {
        throw TargetError("'" + target +
                          "' is not a CIDR block (expected an address, '/' and 16 to 32, like 192.168.1.0/24)");
    }
    // Checked before the shift below, which keeps 32 - prefix at 16 or less.
    if (int(*prefix) < SHORTEST_PREFIX) {
        throw TargetError("'" + target + "' is too large: a block may be at most a /16 (65536 addresses)");
    }
    const uint32_t size = uint32_t(1) << (32 - *prefix);
    const uint32_t network = *base & ~(size - 1);
    // Up to a /30 the first and last addresses name the network and its broadcast.
    return size > 2 ? Block{network + 1, network + size - 2} : Block{network, network + size - 1};
}

Block range(const std::string& target, size_t dash)
{
    const auto first = parseIPv4(target.substr(0, dash));
    const auto lastNumber = parseNumber(target.substr(dash + 1), 255);
    if (!first || !lastNumber || *lastNumber < (*first & 0xff)) {
        throw TargetError("'" + target +
                          "' is not a range (expected a.b.c.d-e with d <= e <= 255, like 192.168.1.10-20)");
    }
    return {*first, (*first & ~uint32_t(0xff)) | *lastNumber};
}

Block block(const std::string& target)
{
    if (const size_t slash = target.find('/'); slash != std::string::npos) {
        return cidrBlock(target, slash);
    }
    // A dash counts as a range only after a valid address, so other text with a dash gets the
    // general message below.
    if (const size_t dash = target.find('-'); dash != std::string::npos && parseIPv4(target.substr(0, dash))) {
        return range(target, dash);
    }
    const auto address = parseIPv4(target);
    if (!address) {
        throw TargetError("'" + target +
                          "' is not an IPv4 address (expected four numbers 0-255, like 192.168.1.10), "
                          "a CIDR block or a range");
    }
    return {*address, *address};
}

}  // namespace

std::optional<uint32_t> parseIPv4(const std::string& text)
{
    uint32_t address = 0;
    size_t start = 0;
    for (int piece = 0; piece < 4; ++piece) {
        // The fourth piece takes the rest of the text, so an extra dot as in 1.2.3.4.5 leaves
        // "4.5", which parseNumber rejects.
        const size_t end = piece < 3 ? text.find('.', start) : text.size();
        if (end == std::string::npos) {
            return std::nullopt;
        }
        const auto number = parseNumber(text.substr(start, end - start), 255);
        if (!number) {
            return std::nullopt;
        }
        address = (address << 8) | *number;
        start = end + 1;
    }
    return address;
}

std::string ipv4Text(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xff) + "." +
           std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::vector<std::string> expandTargets(const std::vector<std::string>& targets)
{
    std::vector<std::string> addresses;
    std::unordered_set<uint32_t> seen;
    for (const std::string& target : targets) {
        const Block b = block(target);
        for (uint64_t address = b.first; address <= b.last; ++address) {
            if (seen.insert(uint32_t(address)).second) {
                addresses.push_back(ipv4Text(uint32_t(address)));
            }
            // Only distinct addresses are counted, so repeated targets do not use up the limit;
            // the 65537th distinct address throws.
            if (addresses.size() > MOST_ADDRESSES) {
                throw TargetError("the targets name more than " + std::to_string(MOST_ADDRESSES) +
                                  " addresses; search fewer at a time");
            }
        }
    }
    return addresses;
}
