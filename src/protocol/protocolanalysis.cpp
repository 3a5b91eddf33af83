/*
 * Frames packets as a fixed header (magic, sequence, type, arg1, arg2, payload length, reserved
 * and checksum at fixed offsets) followed by the payload, and unframes them. getAlphaByteArray
 * fills an Alpha, serializes it, then writes a checksum of header bytes 0–21 at offset 22.
 * analysisRcvData skips BETA_MARKER datagrams and validates headers through analysisHeader. A
 * datagram that fails validation is kept whole and flagged in arg1. The arg2 helpers pack and
 * unpack type, action and param.
 */
#include "protocolanalysis.h"

#include <algorithm>

namespace {

constexpr uint32_t HEADER_CHECKSUM_OFFSET = 22;

// Reads are bounded by the caller's size checks; these never see a short buffer.
uint32_t readLittleEndian(const uint8_t* data, size_t offset, size_t width)
{
    uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        value |= uint32_t(data[offset + i]) << (8 * i);
    }
    return value;
}

void markRawDatagram(const ByteBuffer& data, Alpha& alpha)
{
    alpha.data = data;
    alpha.header.arg1 = RAW_DATAGRAM_MARK;
}

}  // namespace

void ProtocolAnalysis::getAlphaByteArray(ByteBuffer& sendByteArray, uint32_t flag, int32_t sequence, uint16_t type,
                                         uint16_t arg1, uint32_t arg2, bool bNeedCheckData, ByteBuffer data)
{
    Alpha alpha;
    alpha.header.flag = flag;
    alpha.header.sequence = sequence;
    alpha.header.type = type;
    alpha.header.arg1 = arg1;
    alpha.header.arg2 = arg2;
    if (!data.empty()) {
        alpha.header.length = uint32_t(data.size());
        // With bNeedCheckData, the payload's signed byte sum goes into the reserved field at
        // offsets 20–21, so the header checksum covers it too.
        if (bNeedCheckData) {
            alpha.header.reserved = getPackageHeaderCheckSum(data, alpha.header.length);
        }
        alpha.data = std::move(data);
    }
    serializeSendData(alpha, sendByteArray);
    // The sum runs over serialized bytes 0–21, so it must follow serializeSendData, and it covers
    // every header field except the checksum itself.
    setPackageHeaderCheckSum(sendByteArray, getPackageHeaderCheckSum(sendByteArray, HEADER_CHECKSUM_OFFSET));
}

void ProtocolAnalysis::serializeSendData(const Alpha& alpha, ByteBuffer& sendBuffer)
{
    const Header& h = alpha.header;
    BitConverter::IntToBytes(sendBuffer, 0, PACKET_MAGIC);
    BitConverter::IntToBytes(sendBuffer, 4, uint32_t(h.sequence));
    BitConverter::ShortToBytes(sendBuffer, 8, h.type);
    BitConverter::ShortToBytes(sendBuffer, 10, h.arg1);
    BitConverter::IntToBytes(sendBuffer, 12, h.arg2);
    BitConverter::IntToBytes(sendBuffer, 16, h.length);
    BitConverter::ShortToBytes(sendBuffer, 20, h.reserved);
    BitConverter::ShortToBytes(sendBuffer, 22, h.checksum);
    sendBuffer.insert(sendBuffer.begin() + PACKET_HEADER_SIZE, alpha.data.begin(), alpha.data.end());
}

void ProtocolAnalysis::analysisRcvData(const ByteBuffer& data, Alpha& alpha)
{
    // A datagram starting with BETA_MARKER leaves alpha exactly as it was, not even marked raw.
    if (data.size() >= 4 && readLittleEndian(data.data(), 0, 4) == BETA_MARKER) {
        return;
    }
    if (!analysisHeader(data.data(), data.size(), alpha.header)) {
        markRawDatagram(data, alpha);
        return;
    }
    // Only header.length payload bytes are copied, and trailing bytes beyond them are dropped;
    // analysisHeader has already checked that they fit.
    alpha.data.assign(data.begin() + PACKET_HEADER_SIZE, data.begin() + PACKET_HEADER_SIZE + alpha.header.length);
}

bool ProtocolAnalysis::analysisHeader(const uint8_t* data, size_t size, Header& header)
{
    if (size < PACKET_HEADER_SIZE || readLittleEndian(data, 0, 4) != PACKET_MAGIC) {
        return false;
    }
    const uint32_t length = readLittleEndian(data, 16, 4);
    // Size is at least PACKET_HEADER_SIZE here, so the subtraction cannot wrap, and a length
    // longer than the bytes after the header rejects the packet.
    if (length > size - PACKET_HEADER_SIZE) {
        return false;
    }
    header.flag = PACKET_MAGIC;
    header.sequence = int32_t(readLittleEndian(data, 4, 4));
    header.type = uint16_t(readLittleEndian(data, 8, 2));
    header.arg1 = uint16_t(readLittleEndian(data, 10, 2));
    header.arg2 = readLittleEndian(data, 12, 4);
    header.length = length;
    header.reserved = uint16_t(readLittleEndian(data, 20, 2));
    header.checksum = uint16_t(readLittleEndian(data, 22, 2));
    return true;
}

uint16_t ProtocolAnalysis::getPackageHeaderCheckSum(ByteBuffer& data, uint32_t length)
{
    // Sums at most length bytes; a shorter buffer sums all it has, so an empty one gives 0.
    const size_t count = std::min<size_t>(data.size(), length);
    uint16_t sum = 0;
    for (size_t i = 0; i < count; ++i) {
        // Bytes count as signed: 0x81 adds -127.
        sum = uint16_t(sum + int8_t(data[i]));
    }
    return sum;
}

void ProtocolAnalysis::setPackageHeaderCheckSum(ByteBuffer& data, uint16_t sum)
{
    BitConverter::ShortToBytes(data, HEADER_CHECKSUM_OFFSET, sum);
}

uint32_t ProtocolAnalysis::getSendArg2(uint16_t param, uint8_t type, uint8_t action)
{
    // Param goes low byte first: param 0x1234, type 0x05 and action 0x06 give 0x34120506.
    return uint32_t(param & 0xFF) << 24 | uint32_t(param >> 8) << 16 | uint32_t(type) << 8 | action;
}

uint32_t ProtocolAnalysis::getRecArg2(uint8_t type, uint8_t action, uint16_t param)
{
    // Type and action go high and param goes byte-swapped low: type 0x05, action 0x06 and param
    // 0x1234 give 0x05063412.
    return uint32_t(type) << 24 | uint32_t(action) << 16 | uint32_t(param & 0xFF) << 8 | (param >> 8);
}

EnCsWhat ProtocolAnalysis::getAlphaWhat(const Alpha& alpha)
{
    // Only arg1's low byte selects the message kind; its high byte is dropped.
    return EnCsWhat(alpha.header.arg1 & 0xFF);
}

uint8_t ProtocolAnalysis::getAlphaType(const Alpha& alpha)
{
    return uint8_t(alpha.header.arg2 >> 24);
}

uint8_t ProtocolAnalysis::getAlphaAction(const Alpha& alpha)
{
    return uint8_t(alpha.header.arg2 >> 16);
}

uint16_t ProtocolAnalysis::getAlphaParam(const Alpha& alpha)
{
    return uint16_t(alpha.header.arg2);
}
