// Floods one UDP port of the library with hostile datagrams from addresses that
// no search asked. Runs only inside the device namespace of scripts/privlan
// (via scripts/privlan-device) and sends only to the host side of that LAN.
//
//   hostile_sender --target 10.77.0.1:PORT --seconds S --rate PER_SECOND
//                  [--flood BYTES --first-serial N]
//
// Prints one line per kind: "<kind> <count>". With --flood it sends only valid
// search replies of BYTES bytes, each with a description of its own (serials
// from N on, so that several senders never repeat one another), and prints
// "flood <count>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "hostile_traffic.h"
#include "support/privlan.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t MAGIC = 0x4B524958;
constexpr uint16_t SEARCH_TYPE = 0x8855;
constexpr size_t HEADER_BYTES = 24;

[[noreturn]] void fail(const std::string& why)
{
    privlan::fail("hostile_sender", why);
}

// Only the host side of the private LAN, 10.77.0.0/17, is a target.
sockaddr_in parseTarget(const std::string& text)
{
    const size_t colon = text.find(':');
    sockaddr_in to{};
    to.sin_family = AF_INET;
    if (colon == std::string::npos || inet_pton(AF_INET, text.substr(0, colon).c_str(), &to.sin_addr) != 1) {
        fail("--target needs IP:PORT");
    }
    const uint32_t ip = ntohl(to.sin_addr.s_addr);
    if ((ip & 0xFFFF8000u) != 0x0A4D0000u) {
        fail("--target must be on the host side of the private LAN (10.77.0.0/17)");
    }
    // Reads the digits after the colon. An empty or non-numeric port gives 0 and is refused below.
    const long port = std::strtol(text.c_str() + colon + 1, nullptr, 10);
    if (port <= 0 || port > 65535) {
        fail("bad port in --target");
    }
    to.sin_port = htons(uint16_t(port));
    return to;
}

// Writes the lowest byte first. For example, value 0x81 with width 2 gives bytes 0x81, 0x00.
void put(Bytes& b, size_t offset, uint32_t value, size_t width)
{
    for (size_t i = 0; i < width; ++i) {
        b[offset + i] = uint8_t(value >> (8 * i));
    }
}

// The vector starts zeroed, so header bytes not written here stay zero. The length field is
// written apart from the body, so callers can make it claim more than the datagram holds.
Bytes packet(uint16_t type, const std::string& body, uint32_t length)
{
    Bytes b(HEADER_BYTES + body.size());
    put(b, 0, MAGIC, 4);
    put(b, 8, type, 2);
    put(b, 10, 0x81, 2);
    put(b, 16, length, 4);
    std::copy(body.begin(), body.end(), b.begin() + HEADER_BYTES);
    return b;
}

Bytes randomBytes(std::mt19937& random, size_t size)
{
    Bytes b(size);
    for (uint8_t& byte : b) {
        byte = uint8_t(random());
    }
    return b;
}

// One hostile datagram shape, its generator, and how many datagrams of it went out. A generator
// gets the shared random engine and the loop's serial.
struct Kind {
    const char* name;
    Bytes (*make)(std::mt19937& random, uint32_t serial);
    uint32_t everyNthRound = 1;  // 60 KB datagrams cost the kernel 41 fragments each
    long sent = 0;
};

std::vector<Kind> kinds()
{
    return {
        {"random", [](std::mt19937& r, uint32_t) { return randomBytes(r, r() % 1501); }},
        {"length-beyond-datagram",
         [](std::mt19937& r, uint32_t s) {
             const std::string body = hostile::intruderBody(s);
             // The length claims 1 to 100000 bytes more than the body actually carries.
             return packet(SEARCH_TYPE, body, uint32_t(body.size() + 1 + r() % 100000));
         }},
        {"truncated-header",
         [](std::mt19937& r, uint32_t) {
             Bytes b = packet(SEARCH_TYPE, "", 0);
             // Cuts the header to 0 to 23 bytes, always short of HEADER_BYTES.
             b.resize(r() % HEADER_BYTES);
             return b;
         }},
        {"beta-marker",
         [](std::mt19937& r, uint32_t) {
             Bytes b{0x58, 0x4B, 0x00, 0x00};
             const Bytes rest = randomBytes(r, r() % 200);
             b.insert(b.end(), rest.begin(), rest.end());
             return b;
         }},
        {"deep-array",
         [](std::mt19937&, uint32_t) {
             const std::string body = hostile::deepArrayBody();
             return packet(SEARCH_TYPE, body, uint32_t(body.size()));
         },
         10},
        {"deep-object",
         [](std::mt19937&, uint32_t) {
             const std::string body = hostile::deepObjectBody();
             return packet(SEARCH_TYPE, body, uint32_t(body.size()));
         },
         10},
        {"other-type",
         [](std::mt19937& r, uint32_t s) {
             const std::string body = std::string("{\"") + hostile::OTHER_TYPE_MEMBER + "\":" + std::to_string(s) + "}";
             uint16_t type = uint16_t(r());
             // A random type that happens to equal SEARCH_TYPE is shifted by one, so this kind
             // never carries the search type.
             return packet(type == SEARCH_TYPE ? uint16_t(type + 1) : type, body, uint32_t(body.size()));
         }},
        {"unasked-reply",
         [](std::mt19937&, uint32_t s) {
             const std::string body = hostile::intruderBody(s);
             return packet(SEARCH_TYPE, body, uint32_t(body.size()));
         }},
    };
}

// Distinct valid replies, as fast as rate allows, until end.
template <typename Clock>
long sendFlood(const std::vector<int>& sockets, const sockaddr_in& to, std::size_t bytes, uint32_t firstSerial,
               long rate, typename Clock::time_point end)
{
    const auto start = Clock::now();
    // Sends are spaced evenly. For example, rate 4000 gives 250 microseconds.
    const auto interval = std::chrono::duration<double>(1.0 / double(rate));
    long sent = 0;
    for (uint32_t n = 0;; ++n) {
        // Each due time is measured from start, not from the last send, so delays do not add up. A
        // late loop finds its next due time already past and sends at once until it catches up.
        const auto due = start + std::chrono::duration_cast<typename Clock::duration>(interval * n);
        if (due >= end) {
            break;
        }
        std::this_thread::sleep_until(due);
        const std::string body = hostile::floodBody(firstSerial + n, bytes);
        const Bytes datagram = packet(SEARCH_TYPE, body, uint32_t(body.size()));
        // Successive replies rotate over the bound source sockets.
        const int fd = sockets[n % sockets.size()];
        // Failed sends are not counted, so the printed count is the number the kernel accepted.
        if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
            ++sent;
        }
    }
    return sent;
}

std::vector<int> sourceSockets()
{
    std::vector<int> sockets;
    for (int i = 0; i < hostile::SOURCE_COUNT; ++i) {
        // Each socket is bound to its own source address, so replies arrive from SOURCE_COUNT
        // different senders. Binding fails unless the namespace holds those addresses.
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        inet_pton(AF_INET, hostile::sourceAddress(i).c_str(), &from.sin_addr);
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
            fail("cannot bind " + hostile::sourceAddress(i) + ": " + std::strerror(errno));
        }
        sockets.push_back(fd);
    }
    return sockets;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string target;
    double seconds = 0;
    long rate = 0;
    long floodBytes = 0;
    long firstSerial = 0;
    // Options are read in pairs. An option left without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--target") {
            target = argv[i + 1];
        } else if (option == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (option == "--rate") {
            rate = std::atol(argv[i + 1]);
        } else if (option == "--flood") {
            floodBytes = std::atol(argv[i + 1]);
        } else if (option == "--first-serial") {
            firstSerial = std::atol(argv[i + 1]);
        } else {
            fail("unknown option " + option);
        }
    }
    if (target.empty() || seconds <= 0 || seconds > 120 || rate <= 0 || rate > 100000) {
        fail("usage: hostile_sender --target IP:PORT --seconds S (at most 120) --rate N (at most 100000)");
    }
    // floodBytes 0 means no flood, so the hostile kinds below are sent.
    if (floodBytes < 0 || floodBytes > 60000 || firstSerial < 0) {
        fail("--flood takes a body size of at most 60000 bytes, --first-serial a serial from 0");
    }
    privlan::requireInterfaces({"lo", "vkd"});  // the device side of the private LAN
    const sockaddr_in to = parseTarget(target);
    const std::vector<int> sockets = sourceSockets();

    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    // Flood mode sends only valid replies and prints a single line.
    if (floodBytes > 0) {
        std::printf("flood %ld\n",
                    sendFlood<Clock>(sockets, to, std::size_t(floodBytes), uint32_t(firstSerial), rate, end));
        return 0;
    }

    std::vector<Kind> all = kinds();
    // A fixed seed makes the random datagrams the same on every run.
    std::mt19937 random(20261214);
    const auto interval = std::chrono::duration<double>(1.0 / double(rate));
    // Each serial picks a kind in turn. serial / all.size() is the round.
    for (uint32_t serial = 0;; ++serial) {
        const auto due = start + std::chrono::duration_cast<Clock::duration>(interval * serial);
        if (due >= end) {
            break;
        }
        std::this_thread::sleep_until(due);
        // Sleeping can overrun the end, so the end is checked again before sending.
        if (Clock::now() >= end) {
            break;
        }
        Kind& kind = all[serial % all.size()];
        // With 8 kinds, deep-array sits at index 4 and is sent only in every tenth round. Serial 4
        // (round 0) and serial 84 (round 10) send it, while serial 12 (round 1) skips it.
        if ((serial / all.size()) % kind.everyNthRound != 0) {
            continue;
        }
        const Bytes datagram = kind.make(random, serial);
        // The source is chosen by round, so every kind in one round shares a source. The next
        // round moves on to the next of the 16 sockets.
        const int fd = sockets[(serial / all.size()) % sockets.size()];
        if (sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) >= 0) {
            ++kind.sent;
        }
    }
    // Every kind is printed, even with a count of 0, so the reader always sees the full set of
    // lines.
    for (const Kind& kind : all) {
        std::printf("%s %ld\n", kind.name, kind.sent);
    }
    return 0;
}
