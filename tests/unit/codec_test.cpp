/*
 * Unit tests for the packet codec and the byte helpers, run without any network. Packets are built
 * with getAlphaByteArray and compared byte for byte with literal datagrams, then decoded back with
 * analysisRcvData. Other tests give the decoder short, oversized, corrupted or foreign datagrams
 * and check which record it yields. Further tests pin down the signed-byte checksum, the argument
 * packers and the BitConverter readers and writers, including how they behave on short buffers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bitconverter.h"
#include "protocol/protocolanalysis.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- Packets: build, compare with the literal wire bytes, decode back ----

struct PacketCase {
    // Parameter name; it also names the generated test.
    const char* name;
    int32_t sequence;
    uint16_t type;
    uint16_t arg1;
    uint32_t arg2;
    // When true, the reserved field carries the body's checksum; when false it stays zero.
    bool bNeedCheckData;
    Bytes body;
    // The exact datagram expected: the 24-byte header followed by the body.
    Bytes wire;
};

class PacketTest : public testing::TestWithParam<PacketCase> {};

TEST_P(PacketTest, BuildsExactBytesAndDecodesBack)
{
    const PacketCase& c = GetParam();
    Bytes built;
    // The flag argument is 0, but the magic is written anyway (see
    // WireCarriesTheMagicWhateverFlagSays).
    ProtocolAnalysis::getAlphaByteArray(built, 0, c.sequence, c.type, c.arg1, c.arg2, c.bNeedCheckData, c.body);
    EXPECT_EQ(built, c.wire);

    Alpha decoded;
    ProtocolAnalysis::analysisRcvData(c.wire, decoded);
    EXPECT_EQ(decoded.header.flag, PACKET_MAGIC);
    EXPECT_EQ(decoded.header.sequence, c.sequence);
    EXPECT_EQ(decoded.header.type, c.type);
    EXPECT_EQ(decoded.header.arg1, c.arg1);
    EXPECT_EQ(decoded.header.arg2, c.arg2);
    EXPECT_EQ(decoded.header.length, c.body.size());
    // The decoder is expected to copy reserved and checksum as they are: little-endian bytes 20–21
    // and 22–23.
    EXPECT_EQ(decoded.header.reserved, uint16_t(c.wire[20] | c.wire[21] << 8));
    EXPECT_EQ(decoded.header.checksum, uint16_t(c.wire[22] | c.wire[23] << 8));
    // The decoder is expected to leave sourceAddr at zero.
    EXPECT_EQ(decoded.header.sourceAddr, 0u);
    EXPECT_EQ(decoded.data, c.body);
}

// Worked checksum for BodyWithChecksum: the signed sum of header bytes 0–21 is 318 (magic) + 1 + 3
// + (−127 + 0) + 75 + 3 + (38 + 1) = 312 = 0x0138. Reserved is 97+98+99 = 294 = 0x0126. Without
// the body checksum, reserved is 0 and the sum is 273 = 0x0111. For the query, 318 − 4 + (85 −
// 120) − 127 = 152 = 0x98.
INSTANTIATE_TEST_SUITE_P(
    Codec, PacketTest,
    testing::Values(
        PacketCase{"BodyWithChecksum",
                   1,
                   0x0102,
                   0x0081,
                   0x12340005,
                   true,
                   {0x61, 0x62, 0x63},
                   {0x58, 0x49, 0x52, 0x4B,  // magic
                    0x01, 0x00, 0x00, 0x00,  // sequence
                    0x02, 0x01,              // type
                    0x81, 0x00,              // arg1
                    0x05, 0x00, 0x34, 0x12,  // arg2
                    0x03, 0x00, 0x00, 0x00,  // length
                    0x26, 0x01,              // reserved: body checksum
                    0x38, 0x01,              // checksum: 0x81 counts as -127
                    0x61, 0x62, 0x63}},
        PacketCase{
            "BodyWithoutChecksum", 1, 0x0102, 0x0081, 0x12340005, false, {0x61, 0x62, 0x63}, {0x58, 0x49, 0x52, 0x4B,
                                                                                              0x01, 0x00, 0x00, 0x00,
                                                                                              0x02, 0x01, 0x81, 0x00,
                                                                                              0x05, 0x00, 0x34, 0x12,
                                                                                              0x03, 0x00, 0x00, 0x00,
                                                                                              0x00, 0x00,  // reserved
                                                                                              0x11, 0x01,  // checksum
                                                                                              0x61, 0x62, 0x63}},
        PacketCase{"DiscoveryQuery", -1, 0x8855, 0x0081, 0, true, {}, {0x58, 0x49, 0x52, 0x4B,  // magic
                                                                       0xFF, 0xFF, 0xFF, 0xFF,  // sequence -1
                                                                       0x55, 0x88,              // type 0x8855
                                                                       0x81, 0x00,              // en_WHAT_SEARCH
                                                                       0x00, 0x00, 0x00, 0x00,  // arg2
                                                                       0x00, 0x00, 0x00, 0x00,  // length
                                                                       0x00, 0x00,              // reserved
                                                                       0x98, 0x00}}),           // checksum
    [](const testing::TestParamInfo<PacketCase>& info) { return info.param.name; });

TEST(Codec, WireCarriesTheMagicWhateverFlagSays)
{
    // Any value passed as flag, including 0 and all ones, still yields the fixed magic as the
    // first four bytes.
    for (uint32_t flag : {0u, 0xFFFFFFFFu, PACKET_MAGIC}) {
        Bytes built;
        ProtocolAnalysis::getAlphaByteArray(built, flag, 0, 0, 0, 0, false, {});
        EXPECT_EQ(Bytes(built.begin(), built.begin() + 4), (Bytes{0x58, 0x49, 0x52, 0x4B})) << flag;
    }
}

// ---- Checksum ----

struct ChecksumCase {
    Bytes data;
    // How many leading bytes to sum; the sum stops at the buffer's end.
    uint32_t length;
    uint16_t sum;
};

class ChecksumTest : public testing::TestWithParam<ChecksumCase> {};

TEST_P(ChecksumTest, SumsSignedBytes)
{
    Bytes data = GetParam().data;
    EXPECT_EQ(ProtocolAnalysis::getPackageHeaderCheckSum(data, GetParam().length), GetParam().sum);
}

// Each byte counts as signed and the sum is kept to 16 bits: 0x80 is −128, giving 0xFF80; 0xC8 +
// 0x01 is −56 + 1 = −55, giving 0xFFC9. A zero length or an empty buffer gives 0, and {1,2,3} with
// length 2 sums only 1 + 2.
INSTANTIATE_TEST_SUITE_P(Codec, ChecksumTest,
                         testing::Values(ChecksumCase{{0x80}, 1, 0xFF80}, ChecksumCase{{0xC8, 0x01}, 2, 0xFFC9},
                                         ChecksumCase{{0xC8, 0x01}, 0, 0}, ChecksumCase{{}, 5, 0},
                                         ChecksumCase{{0x01, 0x02}, 100, 3},  // length beyond the buffer
                                         ChecksumCase{{0x01, 0x02, 0x03}, 2, 3}));

TEST(Codec, SetHeaderChecksumGrowsAnEmptyBufferTo24Bytes)
{
    Bytes data;
    // The checksum goes little-endian at offset 22; a shorter buffer is first padded with zeros to
    // 24 bytes.
    ProtocolAnalysis::setPackageHeaderCheckSum(data, 0x1234);
    Bytes expected(22, 0);
    expected.push_back(0x34);
    expected.push_back(0x12);
    EXPECT_EQ(data, expected);
}

TEST(Codec, SerializeInsertsBodyAheadOfExistingTail)
{
    Alpha alpha;
    alpha.data = {0xAA, 0xBB};
    Bytes buffer(26, 0x11);  // two bytes beyond the header already there
    // The body is inserted at offset 24, ahead of the bytes already past the header, so the buffer
    // grows by the body's size: 26 + 2 = 28.
    ProtocolAnalysis::serializeSendData(alpha, buffer);
    ASSERT_EQ(buffer.size(), 28u);
    EXPECT_EQ(Bytes(buffer.begin() + 24, buffer.end()), (Bytes{0xAA, 0xBB, 0x11, 0x11}));
}

// ---- Argument packing and accessors ----

TEST(Codec, ArgumentPackersAndAccessors)
{
    // Type goes in the top byte and action in the next; param's two bytes are swapped into the low
    // half (0x5678 → 0x7856). getSendArg2 swaps its first argument into the top half instead and
    // puts the other two in the low bytes.
    EXPECT_EQ(ProtocolAnalysis::getRecArg2(0x12, 0x34, 0x5678), 0x12347856u);
    EXPECT_EQ(ProtocolAnalysis::getSendArg2(0x5678, 0x12, 0x34), 0x78561234u);

    Alpha alpha;
    alpha.header.arg2 = 0x12347856;
    alpha.header.arg1 = 0x0181;
    // The accessors read the fields back unswapped: param is the low 16 bits as stored (0x7856).
    // The "what" value is arg1's low byte, 0x0181 → 0x81.
    EXPECT_EQ(ProtocolAnalysis::getAlphaType(alpha), 0x12);
    EXPECT_EQ(ProtocolAnalysis::getAlphaAction(alpha), 0x34);
    EXPECT_EQ(ProtocolAnalysis::getAlphaParam(alpha), 0x7856);
    EXPECT_EQ(ProtocolAnalysis::getAlphaWhat(alpha), en_WHAT_SEARCH);

    const Arg arg(0x12347856);
    EXPECT_EQ(arg.type, 0x12);
    EXPECT_EQ(arg.action, 0x34);
    EXPECT_EQ(arg.param, 0x7856);
}

TEST(Codec, RecordsStartZeroed)
{
    const BetaData beta;
    // what starts at 0x40, not zero, unlike the other fields checked here.
    EXPECT_EQ(beta.what, 0x40);
    EXPECT_EQ(beta.sequence, 0u);
    EXPECT_TRUE(beta.body.empty());
    const Arg arg;
    EXPECT_EQ(arg.action + arg.type + arg.param, 0);
}

// ---- Decoding what is not a whole packet ----

Bytes samplePacket()
{
    Bytes packet;
    // A complete 31-byte packet: 24 header bytes and the 7-byte body {"a":1}.
    ProtocolAnalysis::getAlphaByteArray(packet, 0, 7, 0x8855, 0x81, 0, true, {'{', '"', 'a', '"', ':', '1', '}'});
    return packet;
}

// A raw record marks arg1 and carries the whole datagram as its data. The header is otherwise left
// as the caller had it, so a fresh record still shows type 0 and flag 0.
void expectRawRecord(const Bytes& datagram)
{
    Alpha alpha;
    ProtocolAnalysis::analysisRcvData(datagram, alpha);
    EXPECT_EQ(alpha.header.arg1, RAW_DATAGRAM_MARK);
    EXPECT_EQ(alpha.header.type, 0);
    EXPECT_EQ(alpha.header.flag, 0u);
    EXPECT_EQ(alpha.data, datagram);
}

TEST(CodecDecoding, EveryTruncatedPrefixBecomesARawRecord)
{
    const Bytes packet = samplePacket();
    // Sizes 0 to 30, so even a whole header with a short body counts as not a packet.
    for (size_t size = 0; size < packet.size(); ++size) {
        SCOPED_TRACE(size);
        // An exact-size heap copy lets AddressSanitizer see any read past the end.
        expectRawRecord(Bytes(packet.begin(), packet.begin() + size));
    }
}

TEST(CodecDecoding, LengthBeyondTheDatagramBecomesARawRecord)
{
    Bytes packet = samplePacket();
    // 8 claims one byte more than the 7-byte body. In 32 bits, 0xFFFFFFE8 + 24 wraps to 0 and
    // 0xFFFFFFFF + 24 wraps to 23, so a decoder that added the header size in 32 bits would accept
    // them.
    for (uint32_t length : {8u, 1000u, 0xFFFFFFFFu, 0xFFFFFFE8u}) {
        BitConverter::IntToBytes(packet, 16, length);
        SCOPED_TRACE(length);
        expectRawRecord(packet);
    }
}

TEST(CodecDecoding, CorruptedBytesNeverOverRead)
{
    const Bytes packet = samplePacket();
    for (size_t i = 0; i < packet.size(); ++i) {
        // Each byte is set to 0x00, to 0xFF, or has its lowest bit flipped. The test accepts any
        // outcome as long as a decoded body lies within the datagram and a raw record holds it
        // whole; other outcomes are not checked.
        for (uint8_t value : {uint8_t(0x00), uint8_t(0xFF), uint8_t(packet[i] ^ 0x01)}) {
            Bytes corrupted = packet;
            corrupted[i] = value;
            Alpha alpha;
            ProtocolAnalysis::analysisRcvData(corrupted, alpha);
            if (alpha.header.flag == PACKET_MAGIC) {
                ASSERT_LE(PACKET_HEADER_SIZE + alpha.data.size(), corrupted.size());
                EXPECT_EQ(alpha.data.size(), alpha.header.length);
            } else if (alpha.header.arg1 == RAW_DATAGRAM_MARK) {
                EXPECT_EQ(alpha.data, corrupted);
            }
        }
    }
}

TEST(CodecDecoding, ChecksumsAreNotVerified)
{
    Bytes packet = samplePacket();
    // Both the header checksum and the body checksum in reserved are flipped, yet the packet still
    // decodes normally.
    packet[22] ^= 0xFF;
    packet[20] ^= 0xFF;
    Alpha alpha;
    ProtocolAnalysis::analysisRcvData(packet, alpha);
    EXPECT_EQ(alpha.header.type, 0x8855);
    EXPECT_EQ(std::string(alpha.data.begin(), alpha.data.end()), "{\"a\":1}");
}

TEST(CodecDecoding, BytesBeyondTheBodyAreIgnored)
{
    Bytes packet = samplePacket();
    // Three extra bytes past the body; the declared length of 7 still decides the body.
    packet.insert(packet.end(), {1, 2, 3});
    Alpha alpha;
    ProtocolAnalysis::analysisRcvData(packet, alpha);
    EXPECT_EQ(std::string(alpha.data.begin(), alpha.data.end()), "{\"a\":1}");
}

TEST(CodecDecoding, BetaPacketLeavesTheRecordUntouched)
{
    // A datagram that starts with these two bytes, whether 4 or 9 bytes long, is neither decoded
    // nor marked raw: the fresh record stays empty.
    for (const Bytes& beta : {Bytes{0x58, 0x4B, 0x00, 0x00}, Bytes{0x58, 0x4B, 0x00, 0x00, 1, 2, 3, 4, 5}}) {
        Alpha alpha;
        ProtocolAnalysis::analysisRcvData(beta, alpha);
        EXPECT_EQ(alpha.header.arg1, 0);
        EXPECT_EQ(alpha.header.flag, 0u);
        EXPECT_TRUE(alpha.data.empty());
    }
}

TEST(CodecDecoding, OtherDatagramsKeepTheCallersHeader)
{
    Alpha alpha;
    alpha.header.type = 0x1111;
    alpha.header.sequence = 9;
    const Bytes datagram{'h', 'e', 'l', 'l', 'o'};
    ProtocolAnalysis::analysisRcvData(datagram, alpha);
    EXPECT_EQ(alpha.header.arg1, RAW_DATAGRAM_MARK);
    // Only arg1 and data change; the type and sequence the caller set survive.
    EXPECT_EQ(alpha.header.type, 0x1111);
    EXPECT_EQ(alpha.header.sequence, 9);
    EXPECT_EQ(alpha.data, datagram);
}

// ---- Byte conversion ----

TEST(BitConverter, WritersGrowWithZerosAndOverwriteInPlace)
{
    Bytes b;
    // Writing at offset 4 of an empty vector first adds four zeros, then the value little-endian.
    BitConverter::IntToBytes(b, 4, 0x11223344);
    EXPECT_EQ(b, (Bytes{0, 0, 0, 0, 0x44, 0x33, 0x22, 0x11}));

    Bytes ten(10, 0xEE);
    // Inside the buffer the writer overwrites in place: the size stays 10 and byte 2 keeps 0xEE.
    BitConverter::ShortToBytes(ten, 0, 0x1234);
    EXPECT_EQ(ten.size(), 10u);
    EXPECT_EQ(ten[0], 0x34);
    EXPECT_EQ(ten[1], 0x12);
    EXPECT_EQ(ten[2], 0xEE);

    Bytes c;
    BitConverter::ByteToBytes(c, 3, 0x7F);
    EXPECT_EQ(c, (Bytes{0, 0, 0, 0x7F}));

    Bytes d;
    BitConverter::ShortToBytes(d, 0, 0x1234);
    // The byte at offset 1 replaces the short's high byte and does not grow the vector.
    BitConverter::ByteToBytes(d, 1, 0xAB);
    EXPECT_EQ(d, (Bytes{0x34, 0xAB}));
}

struct ReadCase {
    Bytes bytes;
    // The first up to four bytes read little-endian; missing bytes count as zero.
    uint32_t littleInt;
    uint16_t littleShort;
    // The bytes read most-significant first, with leading zero bytes skipped; a value too wide for
    // the type gives all ones (0xFFFFFFFF or 0xFFFF).
    uint32_t hexInt;
    uint16_t hexShort;
};

class ReadTest : public testing::TestWithParam<ReadCase> {};

TEST_P(ReadTest, ReadsBothByteOrders)
{
    Bytes b = GetParam().bytes;
    EXPECT_EQ(BitConverter::ByteToInt(b), GetParam().littleInt);
    EXPECT_EQ(BitConverter::ByteToShort(b), GetParam().littleShort);
    bool res = false;
    EXPECT_EQ(BitConverter::ByteToASCIIToInt(b, &res), GetParam().hexInt);
    // The flag is expected to be set in every case, including the saturated ones, and a null flag
    // pointer is accepted.
    EXPECT_TRUE(res);
    res = false;
    EXPECT_EQ(BitConverter::ByteToASCIIToShort(b, &res), GetParam().hexShort);
    EXPECT_TRUE(res);
    EXPECT_EQ(BitConverter::ByteToASCIIToInt(b, nullptr), GetParam().hexInt);
}

INSTANTIATE_TEST_SUITE_P(
    BitConverter, ReadTest,
    testing::Values(ReadCase{{0x78, 0x56, 0x34, 0x12, 0xFF}, 0x12345678, 0x5678, 0xFFFFFFFF, 0xFFFF},
                    ReadCase{{0x12, 0x34, 0x56, 0x78}, 0x78563412, 0x3412, 0x12345678, 0xFFFF},
                    ReadCase{{0xAB}, 0xAB, 0xAB, 0xAB, 0xAB},  // short buffers read as zero-filled
                    ReadCase{{}, 0, 0, 0, 0}, ReadCase{{0x12, 0x34}, 0x3412, 0x3412, 0x1234, 0x1234},
                    ReadCase{{0x12, 0x34, 0x56}, 0x563412, 0x3412, 0x123456, 0xFFFF},
                    ReadCase{{0, 0, 0, 0, 0x12}, 0, 0, 0x12, 0x12},  // leading zeros cost nothing
                    ReadCase{{0, 0, 0x01, 0x00, 0x00}, 0x10000, 0, 0x10000, 0xFFFF}));

TEST(BitConverter, ReversedHexReadEqualsLittleEndianRead)
{
    Bytes b{0x58, 0x49, 0x52, 0x4B};
    Bytes reversed(b.rbegin(), b.rend());
    // Reading the reversed bytes most-significant first gives the same value as the little-endian
    // read of the original order.
    EXPECT_EQ(BitConverter::ByteToASCIIToInt(reversed, nullptr), BitConverter::ByteToInt(b));
    EXPECT_EQ(BitConverter::ByteToInt(b), PACKET_MAGIC);
}

}  // namespace
