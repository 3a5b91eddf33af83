#pragma once

#include <cstdint>
#include <vector>

// Message kinds carried in the low byte of a packet's arg1.
enum EnCsWhat : uint8_t {
    en_WHAT_SEARCH = 0x81,
    en_WHAT_LOGIN = 0x00,
    en_WHAT_VERSION = 0x01,
    en_WHAT_HEART_BEAT = 0x03,
    en_WHAT_UPDATE = 0x0C,
    en_WHAT_PLAYLIST = 0x1E,
    en_WHAT_ACCOUNT = 0x12,
    en_WHAT_PRODUCT_DEVICE = 0x38,
    en_WHAT_PREVIEW_CONFIG = 0x66,
    en_WHAT_GLOBAL_SPOTS_PLAYLIST = 0x67,
    en_WHAT_GLOBAL_SPOTS_CONTROL = 0x69,
    en_WHAT_SCREEN_POWER = 0x1F,
    en_WHAT_SCREEN_USER_INFO = 0x15,
};

// "KRIX", most significant byte first; little-endian on the wire (58 49 52 4B).
constexpr uint32_t PACKET_MAGIC = 0x4B524958;
// The packet type of a discovery query and of the replies to it.
constexpr uint16_t SEARCH_PACKET_TYPE = 0x8855;
constexpr uint32_t BETA_MARKER = 0x4B58;
constexpr uint32_t PACKET_HEADER_SIZE = 24;
// arg1 of a decoded datagram that was not a packet.
constexpr uint16_t RAW_DATAGRAM_MARK = 0x80;

struct Header {
    uint32_t flag = 0;
    int32_t sequence = 0;
    uint16_t type = 0;
    uint16_t arg1 = 0;
    uint32_t arg2 = 0;
    uint32_t length = 0;
    uint16_t reserved = 0;
    uint16_t checksum = 0;
    uint32_t sourceAddr = 0;  // not carried on the wire
};

struct Alpha {
    Header header;
    std::vector<uint8_t> data;
};

struct Arg {
    uint8_t action = 0;
    uint8_t type = 0;
    uint16_t param = 0;

    Arg() = default;
    // Unpacks arg2 the way the accessors read it: param in bits 0-15,
    // action in bits 16-23, type in bits 24-31.
    explicit Arg(uint32_t packed) : action(uint8_t(packed >> 16)), type(uint8_t(packed >> 24)), param(uint16_t(packed))
    {
    }
};

struct BetaData {
    uint8_t reserved = 0;
    uint32_t sequence = 0;
    uint8_t pType = 0;
    uint16_t what = 0x40;
    Arg arg;
    uint32_t sourceAdd = 0;
    std::vector<uint8_t> body;
};
