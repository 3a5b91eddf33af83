// The datagram decoder on arbitrary bytes: it never reads outside the datagram,
// and whatever it accepts as a packet is exactly what the datagram holds.
#include <cstddef>
#include <cstdint>

#include "fuzzcheck.h"
#include "protocol/protocolanalysis.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const ByteBuffer datagram(bytes, bytes + size);
    Alpha alpha;
    ProtocolAnalysis::analysisRcvData(datagram, alpha);

    if (alpha.header.flag == PACKET_MAGIC) {
        FUZZ_CHECK(alpha.header.length == alpha.data.size());
        FUZZ_CHECK(PACKET_HEADER_SIZE + alpha.data.size() <= size);
        ByteBuffer again;
        ProtocolAnalysis::serializeSendData(alpha, again);
        FUZZ_CHECK(again == ByteBuffer(bytes, bytes + again.size()));
    } else if (alpha.header.arg1 == RAW_DATAGRAM_MARK) {
        FUZZ_CHECK(alpha.data == datagram);
    } else {
        // Only a beta marker is neither a packet nor a raw datagram; it yields nothing.
        FUZZ_CHECK(size >= 4 && bytes[0] == 0x58 && bytes[1] == 0x4B && bytes[2] == 0 && bytes[3] == 0);
        FUZZ_CHECK(alpha.data.empty());
    }
    return 0;
}
