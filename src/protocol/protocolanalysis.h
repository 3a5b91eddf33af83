#pragma once

#include "../bitconverter.h"
#include "protocolhelper.h"

// Packet codec: a 24-byte little-endian header (magic, checksums) and a body.
class ProtocolAnalysis {
public:
    // Builds one complete packet into sendByteArray, which the caller passes empty.
    // The wire always carries the packet magic, whatever flag says.
    static void getAlphaByteArray(ByteBuffer& sendByteArray, uint32_t flag, int32_t sequence, uint16_t type,
                                  uint16_t arg1, uint32_t arg2, bool bNeedCheckData, ByteBuffer data);
    static void serializeSendData(const Alpha& alpha, ByteBuffer& sendBuffer);
    // Decodes exactly the bytes received. Never reads past the end of data:
    // anything too short to be a whole packet becomes a raw-datagram record.
    static void analysisRcvData(const ByteBuffer& data, Alpha& alpha);
    // The header of size bytes at data when they hold a whole packet (magic, a
    // full header, the body its length names); false, header untouched, otherwise.
    // The body is the length bytes after the header, read in place.
    static bool analysisHeader(const uint8_t* data, size_t size, Header& header);

    static uint16_t getPackageHeaderCheckSum(ByteBuffer& data, uint32_t length);
    static void setPackageHeaderCheckSum(ByteBuffer& data, uint16_t sum);

    static uint32_t getSendArg2(uint16_t param, uint8_t type, uint8_t action);
    static uint32_t getRecArg2(uint8_t type, uint8_t action, uint16_t param);

    static EnCsWhat getAlphaWhat(const Alpha& alpha);
    static uint8_t getAlphaType(const Alpha& alpha);
    static uint8_t getAlphaAction(const Alpha& alpha);
    static uint16_t getAlphaParam(const Alpha& alpha);

private:
    ProtocolAnalysis() = delete;
};
