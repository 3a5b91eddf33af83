// The coordinator over a recording fake transport: what a search sends, and
// where each datagram handed to the receive handler goes.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "collection.h"
#include "commondefine.h"
#include "protocol/protocolanalysis.h"
#include "reply.h"
#include "replymemory.h"
#include "support/expectations.h"
#include "udp/trace.h"
#include "udp/udphelper.h"
#include "support/each_datagram.h"

namespace {

// Records what is sent and hands test datagrams to the coordinator's receive handler.
class RecordingTransport : public Transport {
public:
    struct Sent {
        std::string ip;
        uint32_t port;
        std::vector<uint8_t> bytes;
    };

    // On the coordinator's sender thread; read sent after UdpHelper::waitUntilSent.
    EnumUdpInitState sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> bytes, InterfaceIndex) override
    {
        sent.push_back({ip, port, std::move(bytes)});
        return open ? normal : error;
    }
    bool hasEndpoint() override { return open; }
    void onReceive(ReceiveCallback callBack) override { receive = std::move(callBack); }

    std::vector<Sent> sent;
    ReceiveCallback receive;
    bool open = true;  // false: no socket to send through
};

struct Delivery {
    std::string search;
    uint8_t code;
    std::string text;
};

class CoordinatorTest : public testing::Test {
protected:
    SearchId start(const std::string& name, const char* request)
    {
        return helper.serchTerminal(request, DEVICE_LISTENING_PORT,
                                    [this, name](uint8_t code, const std::string& text) {
                                        deliveries.push_back({name, code, text});
                                    });
    }

    void SetUp() override { helper.init(transport); }

    void reply(const std::string& from, const std::string& body, uint16_t type = 0x8855)
    {
        ByteBuffer datagram;
        ProtocolAnalysis::getAlphaByteArray(datagram, PACKET_MAGIC, 0, type, en_WHAT_SEARCH, 0, true,
                                            ByteBuffer(body.begin(), body.end()));
        transport->receive(batchOfOne(datagram, from));
    }

    std::vector<std::string> sentTo()
    {
        helper.waitUntilSent();
        std::vector<std::string> targets;
        for (const RecordingTransport::Sent& s : transport->sent) {
            targets.push_back(s.ip + ":" + std::to_string(s.port));
        }
        return targets;
    }

    std::vector<std::string> receivers() const
    {
        std::vector<std::string> names;
        for (const Delivery& d : deliveries) {
            names.push_back(d.search);
        }
        return names;
    }

    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    UdpHelper helper;
    std::vector<Delivery> deliveries;
};

using Names = std::vector<std::string>;

TEST_F(CoordinatorTest, SendsOneQueryPerTargetInByteOrderOrOneBroadcast)
{
    start("directed", R"(["10.0.0.9","10.0.0.10","10.0.0.9"])");
    EXPECT_EQ(sentTo(), (Names{"10.0.0.10:16601", "10.0.0.9:16601"}));
    start("broadcast", "");
    start("null", "null");
    EXPECT_EQ(sentTo(), (Names{"10.0.0.10:16601", "10.0.0.9:16601", "255.255.255.255:16601", "255.255.255.255:16601"}));
    for (const RecordingTransport::Sent& s : transport->sent) {
        EXPECT_EQ(s.bytes, support::QUERY_BYTES);
    }
}

TEST_F(CoordinatorTest, FirstReplyOfAnAddressReachesEverySearchForItOldestFirst)
{
    start("broadcast", "");
    start("older", R"(["10.0.0.7"])");
    start("newer", R"(["10.0.0.7","10.0.0.8"])");
    reply("10.0.0.7", R"({"n":1})");
    EXPECT_EQ(receivers(), (Names{"older", "newer"}));
    EXPECT_EQ(deliveries[0].text, R"({"ip":"10.0.0.7","n":1})");
    EXPECT_EQ(deliveries[0].code, TK_OK);

    reply("10.0.0.7", R"({"n":2})");  // answered already: the broadcast search takes it
    EXPECT_EQ(receivers(), (Names{"older", "newer", "broadcast"}));
}

// A reply comes from the plain address, however the target was written.
TEST_F(CoordinatorTest, RepliesMatchTheAddressATargetNames)
{
    start("broadcast", "");
    start("padded", R"(["010.000.000.007"])");
    start("dotted", R"(["10.0.0.8."])");
    start("plain", R"(["10.0.0.7"])");
    reply("10.0.0.7", "{}");
    reply("10.0.0.8", "{}");
    EXPECT_EQ(receivers(), (Names{"padded", "plain", "dotted"}));
    EXPECT_EQ(deliveries[2].text, R"({"ip":"10.0.0.8"})");
}

TEST_F(CoordinatorTest, TheBroadcastAddressWrittenWithZerosIsABroadcast)
{
    start("first", "");
    start("second", R"(["255.255.255.255."])");
    start("third", R"(["0255.255.255.255"])");
    reply("10.0.0.9", "{}");
    EXPECT_EQ(receivers(), (Names{"third"}));
}

TEST_F(CoordinatorTest, ALaterBroadcastReplacesTheEarlierOne)
{
    start("first", "[]");
    start("second", R"(["255.255.255.255"])");
    reply("10.0.0.9", "{}");
    EXPECT_EQ(receivers(), (Names{"second"}));
}

TEST_F(CoordinatorTest, WithNoSearchRepliesAreDropped)
{
    reply("10.0.0.9", "{}");
    EXPECT_TRUE(deliveries.empty());
}

TEST_F(CoordinatorTest, OnlyReplyPacketsAreDispatched)
{
    start("broadcast", "");
    reply("10.0.0.9", "{}", 0x8856);
    helper.onDatagram({'h', 'i'}, "10.0.0.9", ANY_INTERFACE);
    helper.onDatagram({0x58, 0x4B, 0x00, 0x00, 0x55, 0x88}, "10.0.0.9", ANY_INTERFACE);
    EXPECT_TRUE(deliveries.empty());
}

// A receive batch is routed datagram by datagram, in arrival order, as if each
// had come alone: what is not a reply in its midst is skipped, and a directed
// search answered early in the batch leaves the later replies of its address
// to the broadcast search.
TEST_F(CoordinatorTest, ABatchIsRoutedAsItsDatagramsOneByOne)
{
    start("broadcast", "");
    start("directed", R"(["10.0.0.7"])");
    const auto packet = [](uint16_t type, const std::string& body) {
        ByteBuffer datagram;
        ProtocolAnalysis::getAlphaByteArray(datagram, PACKET_MAGIC, 0, type, en_WHAT_SEARCH, 0, true,
                                            ByteBuffer(body.begin(), body.end()));
        return datagram;
    };
    const std::vector<ByteBuffer> bytes{packet(0x8855, R"({"n":1})"),
                                        {'h', 'i'},
                                        packet(0x8856, "{}"),
                                        packet(0x8855, R"({"n":2})"),
                                        packet(0x8855, R"({"n":3})")};
    const std::vector<std::string> senders{"10.0.0.7", "10.0.0.7", "10.0.0.9", "10.0.0.7", "10.0.0.9"};
    std::vector<ReceivedDatagram> batch;
    for (size_t i = 0; i < bytes.size(); ++i) {
        batch.push_back({bytes[i].data(), bytes[i].size(), senders[i], ANY_INTERFACE});
    }
    transport->receive(batch);
    EXPECT_EQ(receivers(), (Names{"directed", "broadcast", "broadcast"}));
    ASSERT_EQ(deliveries.size(), 3u);
    EXPECT_EQ(deliveries[0].text, R"({"ip":"10.0.0.7","n":1})");
    EXPECT_EQ(deliveries[1].text, R"({"ip":"10.0.0.7","n":2})");
    EXPECT_EQ(deliveries[2].text, R"({"ip":"10.0.0.9","n":3})");
}

// Records each call a search's end of the path receives: the senders of its
// replies, and how many references to each the call's own did not hold.
class BatchRecordingSink : public ReplySink {
public:
    void requestFailed(uint8_t, const std::string&) override {}
    void repliesArrived(ReplyBatch replies) override
    {
        std::vector<std::string> senders;
        for (const SharedReply& reply : replies) {
            senders.push_back(reply->ip());
            heldElsewhere.push_back(reply.use_count() - 1);
        }
        calls.push_back(senders);
        memories.push_back(replies.get_allocator().resource());
    }
    std::vector<std::vector<std::string>> calls;
    std::vector<long> heldElsewhere;
    std::vector<std::pmr::memory_resource*> memories;  // where each call's vector came from
};

// A broadcast search and one for 10.0.0.7, each recording its batches.
class BatchesTest : public CoordinatorTest {
protected:
    void SetUp() override
    {
        CoordinatorTest::SetUp();
        helper.serchTerminal("", DEVICE_LISTENING_PORT, broadcast);
        helper.serchTerminal(R"(["10.0.0.7"])", DEVICE_LISTENING_PORT, directed);
        ProtocolAnalysis::getAlphaByteArray(datagram, PACKET_MAGIC, 0, 0x8855, en_WHAT_SEARCH, 0, true, {'{', '}'});
    }

    // One received batch of a reply from each sender.
    void receiveFrom(std::initializer_list<const char*> senders)
    {
        std::vector<ReceivedDatagram> batch;
        for (const char* sender : senders) {
            batch.push_back({datagram.data(), datagram.size(), sender, ANY_INTERFACE});
        }
        transport->receive(batch);
    }

    const std::shared_ptr<BatchRecordingSink> broadcast = std::make_shared<BatchRecordingSink>();
    const std::shared_ptr<BatchRecordingSink> directed = std::make_shared<BatchRecordingSink>();
    ByteBuffer datagram;
};

TEST_F(BatchesTest, EachSearchGetsItsRepliesOfABatchInOneCallInArrivalOrder)
{
    receiveFrom({"10.0.0.9", "10.0.0.7", "10.0.0.8", "10.0.0.7"});
    using Calls = std::vector<std::vector<std::string>>;
    EXPECT_EQ(directed->calls, (Calls{{"10.0.0.7"}}));
    EXPECT_EQ(broadcast->calls, (Calls{{"10.0.0.9", "10.0.0.8", "10.0.0.7"}}));
    // Each went to one search, and the receive thread kept no reference of its
    // own: it never lets go of a reply after the search's deliverer described it.
    EXPECT_EQ(directed->heldElsewhere, (std::vector<long>{0}));
    EXPECT_EQ(broadcast->heldElsewhere, (std::vector<long>{0, 0, 0}));
}

// A receive thread's batch for each search comes from that thread's own
// memory, as its replies do, so the deliverer gives it back there.
TEST_F(BatchesTest, EachSearchsBatchComesFromTheReceiveThreadsMemory)
{
    std::pmr::memory_resource* receiveMemory = nullptr;
    std::thread([&] {
        const ReplyMemory::Owner memory;
        receiveMemory = ReplyMemory::forBuilding();
        receiveFrom({"10.0.0.7", "10.0.0.8"});
        ReplyMemory::waiting();
    }).join();
    ASSERT_NE(receiveMemory, std::pmr::new_delete_resource());
    using Memories = std::vector<std::pmr::memory_resource*>;
    EXPECT_EQ(directed->memories, (Memories{receiveMemory}));
    EXPECT_EQ(broadcast->memories, (Memories{receiveMemory}));
}

TEST_F(CoordinatorTest, EndedSearchLeavesNothingBehind)
{
    start("broadcast", "");
    const SearchId ended = start("ended", R"(["10.0.0.5","10.0.0.6"])");
    start("other", R"(["10.0.0.6"])");
    helper.endSearch(ended);

    reply("10.0.0.5", "{}");  // its entry is gone, so the broadcast search gets it
    reply("10.0.0.6", "{}");
    EXPECT_EQ(receivers(), (Names{"broadcast", "other"}));
}

TEST_F(CoordinatorTest, AnAsyncSearchStillWaitsAfterAFinishedSyncSearchForTheSameAddress)
{
    start("async", R"(["10.0.0.5"])");
    const SearchId sync = start("sync", R"(["10.0.0.5"])");
    helper.endSearch(sync);
    reply("10.0.0.5", "{}");
    EXPECT_EQ(receivers(), (Names{"async"}));
}

TEST_F(CoordinatorTest, EndingABroadcastSearchFreesItsSlotOnlyIfItStillHoldsIt)
{
    const SearchId first = start("first", "");
    const SearchId second = start("second", "");
    helper.endSearch(first);
    reply("10.0.0.1", "{}");
    helper.endSearch(second);
    reply("10.0.0.2", "{}");
    EXPECT_EQ(receivers(), (Names{"second"}));
}

// A search that the coordinator lets go by itself (replaced in the broadcast slot,
// or by the same host function asking the same address again) may hold a large
// queue and table; it goes once the coordinator's lock is released, so the
// receive threads never wait while it is freed. A probing one's destructor sees
// whether another thread can take that lock meanwhile.
class ProbingSink : public ReplySink {
public:
    struct Probe {
        std::future<void> taker;
        std::optional<bool> lockWasFree;
    };

    ProbingSink(UdpHelper& helper, Probe* probe) : m_helper(helper), m_probe(probe) {}
    ~ProbingSink() override
    {
        if (m_probe) {
            UdpHelper& helper = m_helper;
            m_probe->taker = std::async(std::launch::async, [&helper] { helper.endSearch(0); });
            // Generous: a free lock is taken at once; a held one is not released before this returns.
            m_probe->lockWasFree = m_probe->taker.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
        }
    }
    void requestFailed(uint8_t, const std::string&) override {}
    void repliesArrived(ReplyBatch) override {}
    const void* hostCallback() const override { return &HOST_FUNCTION; }

private:
    static constexpr int HOST_FUNCTION = 0;
    UdpHelper& m_helper;
    Probe* const m_probe;
};

TEST_F(CoordinatorTest, ASearchReplacedByAnotherIsLetGoOutsideTheLock)
{
    for (const char* request : {"", R"(["10.0.0.7"])"}) {
        ProbingSink::Probe probe;
        helper.serchTerminal(request, DEVICE_LISTENING_PORT, std::make_shared<ProbingSink>(helper, &probe));
        helper.serchTerminal(request, DEVICE_LISTENING_PORT, std::make_shared<ProbingSink>(helper, nullptr));
        EXPECT_EQ(probe.lockWasFree, std::optional<bool>(true)) << request;
        if (probe.taker.valid()) {
            probe.taker.get();
        }
    }
}

class CoordinatorErrorTest : public CoordinatorTest, public testing::WithParamInterface<support::RequestError> {};

TEST_P(CoordinatorErrorTest, ReportsOnceAndRegistersNothing)
{
    start("broadcast", "");
    start("bad", GetParam().request.c_str());
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].search, "bad");
    EXPECT_EQ(deliveries[0].code, GetParam().code);
    EXPECT_EQ(deliveries[0].text, GetParam().text);
    EXPECT_EQ(sentTo().size(), 1u) << "the malformed request sent a query";
    reply("10.0.0.1", "{}");  // "bad" neither took the slot nor registered the address
    EXPECT_EQ(receivers(), (Names{"bad", "broadcast"}));
}

// The valid address in the table is the one the reply above comes from.
INSTANTIATE_TEST_SUITE_P(Coordinator, CoordinatorErrorTest, testing::ValuesIn(support::requestErrors("10.0.0.1")));

// With no socket to send through, a search goes as on a LAN where nobody
// answers: nothing is reported (searchDevice returns code 4 after its wait), and
// the failed search keeps no slot or address that a later search needs.
TEST_F(CoordinatorTest, WithNoSocketToSendThroughASearchReportsAndRegistersNothing)
{
    transport->open = false;
    const SearchId failedBroadcast = start("failed broadcast", "");
    const SearchId failedDirected = start("failed directed", R"(["10.0.0.1","10.0.0.2"])");
    EXPECT_EQ(failedBroadcast, 0u);
    EXPECT_EQ(failedDirected, 0u);
    EXPECT_TRUE(sentTo().empty());
    EXPECT_TRUE(deliveries.empty());

    transport->open = true;
    start("broadcast", "");
    reply("10.0.0.1", "{}");
    EXPECT_EQ(receivers(), (Names{"broadcast"}));
}

// The collection of a blocking search (searchDevice, vestraSearchRun) fed by the
// coordinator: its result and the end of its wait.
class CollectionTest : public CoordinatorTest {
protected:
    struct Result {
        uint8_t code;
        std::string text;
    };

    Result takeResult()
    {
        const CollectedResult result = collection->result(TK_ERR_TIMEOUT, "none");
        Result taken{result.code, result.text};
        std::free(result.text);
        return taken;
    }

    // A planned search of 10.0.0.7 that ends by itself within timeout.
    void startPlanned(std::chrono::milliseconds timeout)
    {
        SearchPlan plan;
        plan.request = R"(["10.0.0.7"])";
        plan.timeout = timeout;
        ASSERT_NE(helper.startPlanned(plan, collection), 0u);
    }

    std::shared_ptr<Collection> collection = std::make_shared<Collection>();
};

TEST_F(CollectionTest, EachDistinctJsonDescriptionOnceInArrivalOrder)
{
    helper.serchTerminal("", DEVICE_LISTENING_PORT, collection);
    reply("10.0.0.7", R"({"n":1})");
    reply("10.0.0.8", R"({"n":2})");
    reply("10.0.0.7", R"({ "n" : 1 })");  // the same description
    reply("10.0.0.9", "not JSON");
    reply("10.0.0.7", R"({"n":3})");
    collection->collect(Collection::Clock::now());
    const Result result = takeResult();
    EXPECT_EQ(result.code, TK_OK);
    EXPECT_EQ(result.text, R"([{"ip":"10.0.0.7","n":1},{"ip":"10.0.0.8","n":2},{"ip":"10.0.0.7","n":3}])");
}

// A blocking search keeps descriptions up to its memory bound: its array holds
// the first ones, in order; later new ones are dropped, counted and traced with
// the result, while a repeat of a kept one is no loss.
TEST_F(CollectionTest, KeepsDescriptionsUpToItsBoundAndTracesTheDroppedOnes)
{
    constexpr std::size_t BOUND = 1024 * 1024;
    constexpr int REPLIES = 800;  // of 2 KB each: room for about 250
    const auto body = [](int n) {
        return R"({"n":)" + std::to_string(n) + R"(,"pad":")" + std::string(2000, 'x') + "\"}";
    };
    auto bounded = std::make_shared<Collection>(BOUND);
    helper.serchTerminal("", DEVICE_LISTENING_PORT, bounded);
    for (int n = 0; n < REPLIES; ++n) {
        reply("10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250), body(n));
    }
    reply("10.0.0.0", body(0));
    bounded->collect(Collection::Clock::now());
    chooseTraceDestination(int(TraceDestination::standardOutput));
    testing::internal::CaptureStdout();
    const CollectedResult result = bounded->result(TK_ERR_TIMEOUT, "none");
    stopTrace();  // Windows writes trace lines on a thread of their own: this waits for it
    const std::string trace = testing::internal::GetCapturedStdout();
    const std::string text = result.text;
    std::free(result.text);

    ASSERT_EQ(result.code, TK_OK);
    // Each kept description is in the array and among the texts seen; the
    // bound holds both, give or take the last element.
    EXPECT_LE(2 * text.size(), BOUND + 2 * body(REPLIES).size()) << text.size();
    const nlohmann::json array = nlohmann::json::parse(text);
    const std::size_t kept = array.size();
    ASSERT_GT(kept, 0u);
    ASSERT_LT(kept, std::size_t(REPLIES));
    for (std::size_t n = 0; n < kept; ++n) {
        EXPECT_EQ(array[n]["n"], n);
    }
    EXPECT_EQ(bounded->dropped(), REPLIES - kept);
    EXPECT_EQ(trace, "search: " + std::to_string(REPLIES - kept) + " replies dropped, memory bound reached\r\n");
}

struct CollectedCase {
    const char* request;
    std::vector<std::string> bodies;  // replies from 10.0.0.7
    uint8_t code;
    std::string text;
};

class CollectedResultTest : public CollectionTest, public testing::WithParamInterface<CollectedCase> {};

TEST_P(CollectedResultTest, IsTheRequestErrorTheArrayOrNone)
{
    helper.serchTerminal(GetParam().request, DEVICE_LISTENING_PORT, collection);
    for (const std::string& body : GetParam().bodies) {
        reply("10.0.0.7", body);
    }
    collection->collect(Collection::Clock::now());
    const Result result = takeResult();
    EXPECT_EQ(result.code, GetParam().code);
    EXPECT_EQ(result.text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Coordinator, CollectedResultTest,
    testing::Values(CollectedCase{"", {}, TK_ERR_TIMEOUT, "none"},
                    CollectedCase{"", {"not JSON", "[1,"}, TK_OK, "[]"},  // replies came, none of them JSON
                    CollectedCase{R"(["10.0.0.7"])", {"7"}, TK_OK, "[7]"},
                    CollectedCase{"[1]", {"{}"}, TK_ERR_JSON_EXCEPTION, "JSON parse error"},
                    CollectedCase{R"(["10.0.0.7","10.0.0.256"])", {"{}"}, TK_ERR_INVALID_PARAM, "IP format error"}));

// With a deadline the wait takes what arrives meanwhile and lasts until the
// deadline, also past the search's end.
TEST_F(CollectionTest, AWaitWithADeadlineEndsNoEarlier)
{
    helper.serchTerminal("", DEVICE_LISTENING_PORT, collection);
    const auto deadline = Collection::Clock::now() + std::chrono::milliseconds(300);
    std::thread replier([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        reply("10.0.0.7", "{}");
        collection->ended(SearchEnd::allAnswered);
    });
    collection->collect(deadline);
    replier.join();
    EXPECT_GE(Collection::Clock::now(), deadline);
    EXPECT_EQ(takeResult().text, R"([{"ip":"10.0.0.7"}])");
}

// Without one the search's end ends the wait: its time-out, or its last answer.
TEST_F(CollectionTest, AWaitWithoutADeadlineEndsWithTheSearch)
{
    startPlanned(std::chrono::milliseconds(100));
    collection->collect(std::nullopt);
    EXPECT_EQ(collection->end(), SearchEnd::timedOut);
    reply("10.0.0.7", "{}");  // after the end
    EXPECT_EQ(takeResult().code, TK_ERR_TIMEOUT);
}

TEST_F(CollectionTest, TheLastAnswerEndsAWaitWithoutADeadline)
{
    startPlanned(std::chrono::minutes(10));
    reply("10.0.0.7", R"({"n":1})");
    const auto started = Collection::Clock::now();
    collection->collect(std::nullopt);
    EXPECT_LT(Collection::Clock::now() - started, std::chrono::seconds(60));
    EXPECT_EQ(collection->end(), SearchEnd::allAnswered);
    EXPECT_EQ(takeResult().text, R"([{"ip":"10.0.0.7","n":1}])");
}

// Records sends under a lock, so that a test can wait for them; a query that
// may leave at once leaves from the searching thread, before the search call
// returns.
class WaitableTransport : public Transport {
public:
    EnumUdpInitState sendData(const std::string& ip, uint32_t, std::vector<uint8_t>, InterfaceIndex) override
    {
        record(ip);
        return normal;
    }
    bool trySendData(const std::string& ip, uint32_t, const std::vector<uint8_t>&, InterfaceIndex) override
    {
        record(ip);
        return true;
    }
    bool hasEndpoint() override { return true; }
    void onReceive(ReceiveCallback callBack) override { receive = std::move(callBack); }

    // Waits until count queries have gone out; false after a generous time.
    bool waitForSends(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_sent.size() >= count; });
    }
    Names sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

    ReceiveCallback receive;

private:
    void record(const std::string& ip)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.push_back(ip);
        m_changed.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    Names m_sent;
};

// A pace of one address at a time, whose places only answers free.
const QueryPace ONE_AT_A_TIME{1, std::chrono::hours(1)};

ByteBuffer emptyReply()
{
    ByteBuffer datagram;
    ProtocolAnalysis::getAlphaByteArray(datagram, PACKET_MAGIC, 0, 0x8855, en_WHAT_SEARCH, 0, true, {'{', '}'});
    return datagram;
}

// However the host wrote an address, its reply (from the plain address) reaches
// the search and frees the address's place in the pace, so the next query leaves.
class TargetSpellingTest : public testing::TestWithParam<const char*> {};

TEST_P(TargetSpellingTest, TheReplyReachesTheSearchAndFreesThePace)
{
    const std::string written = GetParam();
    auto transport = std::make_shared<WaitableTransport>();
    UdpHelper helper;
    helper.init(transport, ONE_AT_A_TIME);
    std::vector<std::string> received;  // on the receive thread, which is this one
    const std::string request = R"([")" + written + R"(", "10.0.1.2"])";
    helper.serchTerminal(request.c_str(), DEVICE_LISTENING_PORT,
                         [&](uint8_t, const std::string& text) { received.push_back(text); });
    ASSERT_TRUE(transport->waitForSends(1));
    EXPECT_EQ(transport->sent(), Names{written}) << "the query goes out under the text the host wrote";

    transport->receive(batchOfOne(emptyReply(), "10.0.1.1"));
    EXPECT_EQ(received, Names{R"({"ip":"10.0.1.1"})"});
    EXPECT_TRUE(transport->waitForSends(2)) << "the answer of " << written << " kept its place in the pace";
    EXPECT_EQ(transport->sent(), (Names{written, "10.0.1.2"}));
}

INSTANTIATE_TEST_SUITE_P(Coordinator, TargetSpellingTest,
                         testing::Values("10.0.1.1", "10.0.1.01", "10.0.1.1.", "010.000.001.001", "10.0.1.001."));

// Records how a search with an end of its own ended, and what it never asked.
class EndRecordingSink : public ReplySink {
public:
    void requestFailed(uint8_t, const std::string&) override {}
    void repliesArrived(ReplyBatch) override {}
    bool endsByItself() const override { return true; }
    void notAsked(uint32_t addresses) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_notAsked += addresses;
    }
    void ended(SearchEnd reason) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_end = reason;
        m_changed.notify_all();
    }
    // The end and the count of addresses not asked; nothing after a generous time.
    std::optional<std::pair<SearchEnd, uint32_t>> waitForEnd()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, std::chrono::seconds(20), [this] { return m_end.has_value(); })) {
            return std::nullopt;
        }
        return std::make_pair(*m_end, m_notAsked);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<SearchEnd> m_end;
    uint32_t m_notAsked = 0;
};

struct NotAskedCase {
    const char* ending;
    SearchEnd end;
    std::chrono::milliseconds timeout;
    std::function<void(UdpHelper&, SearchId, ReplySink&)> endIt;
};

void PrintTo(const NotAskedCase& c, std::ostream* out)
{
    *out << c.ending;
}

class NotAskedTest : public testing::TestWithParam<NotAskedCase> {};

// Whichever way a planned search ends, it learns how many of its addresses the
// pace kept it from asking: here all but the first of three.
TEST_P(NotAskedTest, TheEndCountsTheAddressesNeverAsked)
{
    auto transport = std::make_shared<WaitableTransport>();
    UdpHelper helper;
    helper.init(transport, ONE_AT_A_TIME);
    auto sink = std::make_shared<EndRecordingSink>();
    SearchPlan plan;
    plan.request = R"(["10.0.1.1","10.0.1.02","10.0.1.3."])";
    plan.timeout = GetParam().timeout;
    const SearchId search = helper.startPlanned(plan, sink);
    ASSERT_NE(search, 0u);
    EXPECT_EQ(transport->sent(), Names{"10.0.1.02"});  // the first in byte order, from this thread, at once
    GetParam().endIt(helper, search, *sink);
    const auto end = sink->waitForEnd();
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->first, GetParam().end);
    EXPECT_EQ(end->second, 2u);
    EXPECT_EQ(transport->sent(), Names{"10.0.1.02"});
}

INSTANTIATE_TEST_SUITE_P(Coordinator, NotAskedTest,
                         testing::Values(NotAskedCase{"timedOut", SearchEnd::timedOut, std::chrono::milliseconds(50),
                                                      [](UdpHelper&, SearchId, ReplySink&) {}},
                                         NotAskedCase{"cancelled", SearchEnd::cancelled, std::chrono::hours(1),
                                                      [](UdpHelper& helper, SearchId search, ReplySink& sink) {
                                                          helper.endSearch(search);  // as the exported cancel does
                                                          sink.endNow(SearchEnd::cancelled);
                                                      }},
                                         NotAskedCase{"shutDown", SearchEnd::shutDown, std::chrono::hours(1),
                                                      [](UdpHelper& helper, SearchId, ReplySink&) {
                                                          helper.endPlannedSearches(SearchEnd::shutDown);
                                                      }}),
                         [](const testing::TestParamInfo<NotAskedCase>& info) {
                             return std::string(info.param.ending);
                         });

TEST(NullRequest, IsABroadcast)
{
    UdpHelper helper;
    std::vector<std::string> got;
    helper.serchTerminal(nullptr, DEVICE_LISTENING_PORT,
                         [&](uint8_t, const std::string& text) { got.push_back(text); });
    ByteBuffer datagram;
    ProtocolAnalysis::getAlphaByteArray(datagram, PACKET_MAGIC, 0, 0x8855, en_WHAT_SEARCH, 0, false, {});
    helper.onDatagram(datagram, "10.0.0.3", ANY_INTERFACE);
    EXPECT_EQ(got, std::vector<std::string>{""});  // a zero-length body is passed on as the empty text
}

}  // namespace
