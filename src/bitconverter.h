#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

using ByteBuffer = std::vector<uint8_t>;

// Integer <-> byte conversions for packets. Writers and the plain readers are
// little-endian; the hex-text readers read the whole buffer big-endian.
class BitConverter {
public:
    static void ByteToBytes(ByteBuffer& buffer, uint32_t offset, uint8_t value);
    static void ShortToBytes(ByteBuffer& buffer, uint32_t offset, uint16_t value);
    static void IntToBytes(ByteBuffer& buffer, uint32_t offset, uint32_t value);

    // A buffer shorter than the type reads as if the missing bytes were zero.
    static uint16_t ByteToShort(ByteBuffer& buffer);
    static uint32_t ByteToInt(ByteBuffer& buffer);

    static uint16_t ByteToASCIIToShort(ByteBuffer& buffer, bool* res);
    static uint32_t ByteToASCIIToInt(ByteBuffer& buffer, bool* res);

    // Writes value little-endian at offset, growing the buffer with zeros; never shrinks it.
    template <typename T>
    static void toBytes(ByteBuffer& buffer, uint32_t offset, const T& value)
    {
        const uint64_t required = uint64_t(offset) + sizeof(T);
        if (buffer.size() < required) {
            buffer.resize(required, 0);
        }
        for (size_t i = 0; i < sizeof(T); ++i) {
            buffer[offset + i] = uint8_t(uint64_t(value) >> (8 * i));
        }
    }

    // Reads the whole buffer as one big-endian number. A value wider than T
    // saturates at T's maximum unless every extra leading byte is zero.
    template <typename T>
    static T fromBytes(const ByteBuffer& buffer, bool* res)
    {
        const uint64_t max = T(~T(0));
        uint64_t value = 0;
        for (uint8_t byte : buffer) {
            if (value > (max >> 8)) {
                value = max;
                break;
            }
            value = value << 8 | byte;
        }
        if (res) {
            *res = true;
        }
        return T(value);
    }

private:
    BitConverter() = delete;
};
