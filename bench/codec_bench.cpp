// The codec's cost per packet: the query, a 300-byte reply, and the reply's way to
// a description (alone, and through the coordinator's receive handler).
#include <benchmark/benchmark.h>

#include <string>

#include "commondefine.h"
#include "protocol/protocolanalysis.h"
#include "reply.h"
#include "simulatedreplies.h"
#include "udp/udphelper.h"

namespace {

const std::string DEVICE_IP = "10.77.128.1";
const std::string BODY = replyBody(1);  // 300 bytes

void BuildQuery(benchmark::State& state)
{
    for (auto _ : state) {
        ByteBuffer query;
        ProtocolAnalysis::getAlphaByteArray(query, PACKET_MAGIC, -1, SEARCH_PACKET_TYPE, en_WHAT_SEARCH, 0, true, {});
        benchmark::DoNotOptimize(query.data());
    }
}
BENCHMARK(BuildQuery);

void DecodeReply300(benchmark::State& state)
{
    const ByteBuffer packet = replyPacket(BODY);
    for (auto _ : state) {
        Alpha alpha;
        ProtocolAnalysis::analysisRcvData(packet, alpha);
        benchmark::DoNotOptimize(alpha.data.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(packet.size()));
}
BENCHMARK(DecodeReply300);

void ReplyToDescription(benchmark::State& state)
{
    const std::string& body = BODY;
    for (auto _ : state) {
        std::string description = describeReply(body, DEVICE_IP);
        benchmark::DoNotOptimize(description.data());
    }
}
BENCHMARK(ReplyToDescription);

// Datagram in, description out at a broadcast search's callback: decode, describe,
// dispatch. The helper has no transport, so nothing is sent or received.
void DatagramToCallback(benchmark::State& state)
{
    UdpHelper helper;
    size_t delivered = 0;
    helper.serchTerminal(nullptr, DEVICE_LISTENING_PORT,
                         [&delivered](uint8_t, const std::string& text) { delivered += text.size(); });
    const ByteBuffer packet = replyPacket(BODY);
    for (auto _ : state) {
        helper.onDatagram(packet, DEVICE_IP, ANY_INTERFACE);
    }
    if (delivered == 0) {
        state.SkipWithError("no description reached the callback");
    }
}
BENCHMARK(DatagramToCallback);

}  // namespace

BENCHMARK_MAIN();
