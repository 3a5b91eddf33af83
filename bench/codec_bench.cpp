// The codec's cost per packet: the query, a 300-byte reply, and the reply's way to
// a description (alone, and through the coordinator's receive handler); and
// what telling a new description from a repeat costs a search.
#include <benchmark/benchmark.h>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "commondefine.h"
#include "distincttexts.h"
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

// A burst of 5,000 distinct descriptions, each then seen again, into a new set
// per iteration: the search's own set, and a node-based standard set of strings
// beside it for comparison. Items are descriptions looked up.
constexpr std::size_t BURST = 5000;

const std::vector<std::string>& burstDescriptions()
{
    static const std::vector<std::string> descriptions = [] {
        std::vector<std::string> built;
        for (std::size_t n = 0; n < BURST; ++n) {
            built.push_back(
                describeReply(replyBody(n), "10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250)));
        }
        return built;
    }();
    return descriptions;
}

// A search in a running process reuses the memory earlier ones freed: the
// library's callback threads fault in no pages in the net bench's drains. glibc
// would give a freed burst's memory back to the system between iterations, and
// each would then fault it in again.
void keepFreedMemory()
{
#ifdef __GLIBC__
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
}

// Insert(set, text) is true for a text the set had not seen.
template <typename Set, typename Insert>
void deduplicateBurst(benchmark::State& state, Insert insert)
{
    const std::vector<std::string>& descriptions = burstDescriptions();
    keepFreedMemory();
    for (auto _ : state) {
        Set seen;
        std::size_t distinct = 0;
        for (int pass = 0; pass < 2; ++pass) {
            for (const std::string& description : descriptions) {
                distinct += insert(seen, description) ? 1 : 0;
            }
        }
        if (distinct != BURST) {
            state.SkipWithError("a repeat was taken for new, or a new one for a repeat");
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(2 * BURST));
}

void DistinctDescriptions(benchmark::State& state)
{
    deduplicateBurst<DistinctTexts>(state,
                                    [](DistinctTexts& seen, const std::string& text) { return seen.insert(text); });
}
BENCHMARK(DistinctDescriptions);

void DistinctDescriptionsInStandardSet(benchmark::State& state)
{
    using Set = std::unordered_set<std::string>;
    deduplicateBurst<Set>(state, [](Set& seen, const std::string& text) { return seen.insert(text).second; });
}
BENCHMARK(DistinctDescriptionsInStandardSet);

// A one-device search's de-duplication, as a host makes it again and again:
// its set takes one description and ends. With burst 10000, a search of 10,000
// distinct descriptions ran first in the process and left its memory behind.
// Run each row in a process of its own (--benchmark_filter): a burst in an
// earlier row stays.
void OneDeviceSearchAfterBurst(benchmark::State& state)
{
    keepFreedMemory();
    {
        DistinctTexts burst;
        for (std::int64_t n = 0; n < state.range(0); ++n) {
            burst.insert(describeReply(replyBody(std::size_t(n)),
                                       "10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250)));
        }
    }
    const std::string description = describeReply(BODY, DEVICE_IP);
    std::size_t distinct = 0;
    for (auto _ : state) {
        DistinctTexts seen;
        distinct += seen.insert(description) ? 1 : 0;
    }
    if (distinct != std::size_t(state.iterations())) {
        state.SkipWithError("a new description was taken for a repeat");
    }
}
BENCHMARK(OneDeviceSearchAfterBurst)->ArgName("burst")->Arg(0)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
