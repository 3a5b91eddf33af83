/*
 * Forwards BitConverter's writers to toBytes, its plain readers to a little-endian reader of the
 * first two or four bytes, and its ASCII-named readers to fromBytes, which reads the whole buffer
 * big-endian.
 */
#include "bitconverter.h"

namespace {

// Bytes past width are ignored and missing ones read as zero, so {0x34, 0x12} with width 4 gives
// 0x1234.
uint32_t readLittleEndian(const ByteBuffer& buffer, size_t width)
{
    uint32_t value = 0;
    const size_t available = buffer.size() < width ? buffer.size() : width;
    for (size_t i = 0; i < available; ++i) {
        value |= uint32_t(buffer[i]) << (8 * i);
    }
    return value;
}

}  // namespace

void BitConverter::ByteToBytes(ByteBuffer& buffer, uint32_t offset, uint8_t value)
{
    toBytes<uint8_t>(buffer, offset, value);
}

void BitConverter::ShortToBytes(ByteBuffer& buffer, uint32_t offset, uint16_t value)
{
    toBytes<uint16_t>(buffer, offset, value);
}

void BitConverter::IntToBytes(ByteBuffer& buffer, uint32_t offset, uint32_t value)
{
    toBytes<uint32_t>(buffer, offset, value);
}

uint16_t BitConverter::ByteToShort(ByteBuffer& buffer)
{
    return uint16_t(readLittleEndian(buffer, 2));
}

uint32_t BitConverter::ByteToInt(ByteBuffer& buffer)
{
    return readLittleEndian(buffer, 4);
}

uint16_t BitConverter::ByteToASCIIToShort(ByteBuffer& buffer, bool* res)
{
    return fromBytes<uint16_t>(buffer, res);
}

uint32_t BitConverter::ByteToASCIIToInt(ByteBuffer& buffer, bool* res)
{
    return fromBytes<uint32_t>(buffer, res);
}
