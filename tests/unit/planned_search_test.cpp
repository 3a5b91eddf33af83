// Searches that end by themselves, over a recording transport: which queries
// they repeat and when, which interface they use, how each way of ending reaches
// the host, and how cancelling behaves from inside and outside a callback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "commondefine.h"
#include "controlledsearch.h"
#include "protocol/protocolanalysis.h"
#include "udp/udphelper.h"
#include "support/each_datagram.h"
#include "support/latch.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Records each query with the interface it left through; knows two
// interfaces, "eth1" (index 2, address 10.0.0.1) and "eth2" (index 3).
class RecordingTransport : public Transport {
public:
    // One recorded query: the destination text and the interface index that sendData received; the
    // port and payload are not kept.
    struct Sent {
        std::string ip;
        InterfaceIndex via;
    };

    // Records every query, even while the transport is closed, and reports normal only while open
    // is true, error otherwise. The lock guards sent against the copies that sentSoFar takes for
    // the test.
    EnumUdpInitState sendData(const std::string& ip, uint32_t, std::vector<uint8_t>, InterfaceIndex via) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back({ip, via});
        return open ? normal : error;
    }
    // PlannedFailedStartTest sets open to false to reach the noSocket end.
    bool hasEndpoint() override { return open; }
    // Keeps the receive callback so that reply() can call it directly on the test's thread to
    // inject datagrams; it must have been set through init before any reply.
    void onReceive(ReceiveCallback callBack) override { receive = std::move(callBack); }
    std::optional<InterfaceIndex> findInterface(const std::string& nameOrAddress) override
    {
        static const std::map<std::string, InterfaceIndex> known{{"eth1", 2}, {"10.0.0.1", 2}, {"eth2", 3}};
        const auto found = known.find(nameOrAddress);
        return found == known.end() ? std::nullopt : std::optional<InterfaceIndex>(found->second);
    }

    // Returns a copy taken under the lock, so callers compare it without holding the mutex.
    std::vector<Sent> sentSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    // Waits, at most a generous while, until count queries have left.
    std::vector<Sent> waitForSent(size_t count)
    {
        // Polls every 5 ms for up to 60 s and then returns whatever has left, so a shortfall shows
        // up as a failed size check rather than a hang.
        const auto until = Clock::now() + 60s;
        while (sentSoFar().size() < count && Clock::now() < until) {
            std::this_thread::sleep_for(5ms);
        }
        return sentSoFar();
    }

    // The mutex guards only sent; receive and open are set from the test thread without it.
    std::mutex mutex;
    std::vector<Sent> sent;
    ReceiveCallback receive;
    bool open = true;
};

// Records what reaches a planned search's end of the path.
class PlanSink : public ReplySink {
public:
    // Keeps only the latest code and text; errorCode starts at TK_OK, so a test can tell that no
    // failure arrived.
    void requestFailed(uint8_t code, const std::string& text) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        errorCode = code;
        errorText = text;
    }
    // Keeps the sender address of each reply in arrival order, duplicates included, so tests
    // compare plain lists of addresses.
    void repliesArrived(ReplyBatch arrived) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const SharedReply& reply : arrived) {
            replies.push_back(reply->ip());
        }
    }
    // Returns true for every instance, declaring that this sink belongs to a search that ends by
    // itself.
    bool endsByItself() const override { return true; }
    // Appends every reason instead of keeping one, so tests can check that exactly one end
    // arrived; the notify wakes waitForEnd.
    void ended(SearchEnd reason) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        ends.push_back(reason);
        changed.notify_all();
    }

    // The first end, waiting for it a generous while.
    std::optional<SearchEnd> waitForEnd(std::chrono::milliseconds within = 60000ms)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate makes the wait return at once if an end is already recorded; with 0 ms it
        // checks once without waiting, which the "not ended yet" checks rely on.
        changed.wait_for(lock, within, [this] { return !ends.empty(); });
        // Only the first end is returned; any later ones are visible through ends.
        return ends.empty() ? std::nullopt : std::optional<SearchEnd>(ends.front());
    }

    std::vector<std::string> repliesSoFar()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return replies;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> replies;
    std::vector<SearchEnd> ends;
    uint8_t errorCode = TK_OK;
    std::string errorText;
};

// Wraps body as the payload of a search reply framed by ProtocolAnalysis; every other field is the
// same for each reply in these tests.
std::vector<uint8_t> replyDatagram(const std::string& body)
{
    ByteBuffer datagram;
    ProtocolAnalysis::getAlphaByteArray(datagram, PACKET_MAGIC, 0, 0x8855, en_WHAT_SEARCH, 0, true,
                                        ByteBuffer(body.begin(), body.end()));
    return datagram;
}

// Defaults to one query, 100 ms spacing, a 2000 ms time-out and no interface. SearchPlan takes its
// fields in a different order (request, timeout, queries, spacing, interfaceName) from these
// parameters, so keep them aligned when changing either. An empty request is a broadcast: the
// broadcast test sees 255.255.255.255.
SearchPlan plan(const std::string& request, unsigned queries = 1, std::chrono::milliseconds spacing = 100ms,
                std::chrono::milliseconds timeout = 2000ms, const std::string& interfaceName = "")
{
    return SearchPlan{request, timeout, queries, spacing, interfaceName};
}

// Drops the interface and keeps order and duplicates.
std::vector<std::string> addresses(const std::vector<RecordingTransport::Sent>& sent)
{
    std::vector<std::string> ips;
    for (const RecordingTransport::Sent& s : sent) {
        ips.push_back(s.ip);
    }
    return ips;
}

class PlannedSearchTest : public testing::Test {
protected:
    // Real time: repeats and time-outs follow the steady clock.
    void SetUp() override { helper.init(transport); }

    // Delivers the datagram synchronously through the stored receive callback, as if it came from
    // `from` on `arrival`; ANY_INTERFACE by default.
    void reply(const std::string& from, InterfaceIndex arrival = ANY_INTERFACE, const std::string& body = "{}")
    {
        transport->receive(batchOfOne(replyDatagram(body), from, arrival));
    }

    // Shared so that the helper and the test see the same records.
    std::shared_ptr<RecordingTransport> transport = std::make_shared<RecordingTransport>();
    UdpHelper helper;
};

using Names = std::vector<std::string>;

// The same on manual time: each timed step runs when the test moves the clock
// on, and the test waits for the queries it queued, whatever the machine's speed.
class PlannedStepsTest : public PlannedSearchTest {
protected:
    // The empty second argument is the pace, which the paced test fills with a QueryPace; the
    // manual clock drives every timed step.
    void SetUp() override { helper.init(transport, {}, clock); }

    // Moves the clock on by step once the queries queued so far have left (a
    // repeat would otherwise join one still queued); returns what has left by then.
    Names advance(std::chrono::milliseconds step)
    {
        // The first wait flushes queries already queued; the step may queue more, and the second
        // wait lets those leave before the list is read. For example, advance(0ms) only flushes a
        // search's first queries.
        helper.waitUntilSent();
        clock->advance(step);
        helper.waitUntilSent();
        return addresses(transport->sentSoFar());
    }

    // Starts at the current steady time but moves only through advance calls.
    std::shared_ptr<SearchClock> clock = std::make_shared<SearchClock>(SearchClock::ManualTime{Clock::now()});
};

TEST_F(PlannedStepsTest, RepeatedQueriesGoOnlyToTheTargetsThatHaveNotAnswered)
{
    auto sink = std::make_shared<PlanSink>();
    helper.startPlanned(plan(R"(["10.0.0.7","10.0.0.8"])", 3, 150ms), sink);
    ASSERT_EQ(advance(0ms), (Names{"10.0.0.7", "10.0.0.8"}));
    reply("10.0.0.7");

    // Each repeat at its time from the start, never earlier.
    EXPECT_EQ(advance(149ms), (Names{"10.0.0.7", "10.0.0.8"}));
    EXPECT_EQ(advance(1ms), (Names{"10.0.0.7", "10.0.0.8", "10.0.0.8"}));
    EXPECT_EQ(advance(149ms), (Names{"10.0.0.7", "10.0.0.8", "10.0.0.8"}));
    EXPECT_EQ(advance(1ms), (Names{"10.0.0.7", "10.0.0.8", "10.0.0.8", "10.0.0.8"}));
    // The clock stands at 300 ms, well short of the default 2000 ms time-out, so no end may have
    // come.
    EXPECT_FALSE(sink->waitForEnd(0ms)) << "10.0.0.8 has not answered yet";

    reply("10.0.0.8");
    // Both targets have now answered, which ends the search before its time-out.
    EXPECT_EQ(sink->waitForEnd(), SearchEnd::allAnswered);
    EXPECT_EQ(sink->repliesSoFar(), (Names{"10.0.0.7", "10.0.0.8"}));
}

// A reply does not stop a broadcast's repeats: they go at 0, 50 and 100 ms. The steps add up to
// 50+50+299 = 399 ms, still short of 400, and the final 1 ms reaches the time-out.
TEST_F(PlannedStepsTest, ABroadcastIsRepeatedInFullAndEndsOnlyWithItsTimeOut)
{
    auto sink = std::make_shared<PlanSink>();
    helper.startPlanned(plan("", 3, 50ms, 400ms), sink);
    reply("10.0.0.7");
    advance(50ms);
    const Names threeBroadcasts{"255.255.255.255", "255.255.255.255", "255.255.255.255"};
    EXPECT_EQ(advance(50ms), threeBroadcasts);
    advance(299ms);
    EXPECT_FALSE(sink->waitForEnd(0ms)) << "ended before its time-out";
    advance(1ms);
    EXPECT_EQ(sink->waitForEnd(), SearchEnd::timedOut);
    EXPECT_EQ(addresses(transport->sentSoFar()), threeBroadcasts);
}

// With 100 ms spacing and a 250 ms time-out, queries leave at 0, 100 and 200 ms. The one due at
// 300 ms falls after the end at 250 ms, so an extra hour still leaves three.
TEST_F(PlannedStepsTest, NoQueryIsRepeatedAfterTheTimeOut)
{
    auto sink = std::make_shared<PlanSink>();
    helper.startPlanned(plan(R"(["10.0.0.7"])", 10, 100ms, 250ms), sink);
    advance(100ms);
    advance(100ms);
    advance(50ms);
    EXPECT_EQ(sink->waitForEnd(), SearchEnd::timedOut);
    EXPECT_EQ(advance(1000ms), (Names{"10.0.0.7", "10.0.0.7", "10.0.0.7"}));
}

TEST_F(PlannedStepsTest, ARepeatDoesNotDoubleAQueryThatHasNotLeftYet)
{
    UdpHelper paced;  // one unresolved address at a time, counted longer than the test runs
    auto pacedTransport = std::make_shared<RecordingTransport>();
    paced.init(pacedTransport, QueryPace{1, std::chrono::minutes(10)}, clock);
    auto sink = std::make_shared<PlanSink>();
    paced.startPlanned(plan(R"(["10.0.0.7","10.0.0.8"])", 3, 50ms, 1000ms), sink);
    ASSERT_EQ(addresses(pacedTransport->waitForSent(1)), Names{"10.0.0.7"});
    clock->advance(50ms);
    clock->advance(50ms);
    // 10.0.0.8 waits for the pace through both repeats; 10.0.0.7's answer lets it go, once.
    pacedTransport->receive(batchOfOne(replyDatagram("{}"), "10.0.0.7", ANY_INTERFACE));
    paced.waitUntilSent();
    clock->advance(900ms);
    EXPECT_EQ(sink->waitForEnd(), SearchEnd::timedOut);
    const Names sent = addresses(pacedTransport->sentSoFar());
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "10.0.0.8"), 1) << testing::PrintToString(sent);
    EXPECT_GE(std::count(sent.begin(), sent.end(), "10.0.0.7"), 1) << testing::PrintToString(sent);
}

// startPlanned returns 0 and ends is read without waiting, so the shutdown end is delivered before
// the call returns; the 50 ms sleep gives any stray send time to show.
TEST_F(PlannedSearchTest, ASearchStartedOnceShutdownBeganEndsAtOnce)
{
    helper.endPlannedSearches(SearchEnd::shutDown);
    auto sink = std::make_shared<PlanSink>();
    EXPECT_EQ(helper.startPlanned(plan(""), sink), 0u);
    EXPECT_EQ(sink->ends, (std::vector<SearchEnd>{SearchEnd::shutDown}));
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(transport->sentSoFar().empty());
}

// name becomes the test's suffix, interfaceName goes into the plan, and via is the index the query
// must leave through.
struct InterfaceCase {
    const char* name;
    std::string interfaceName;
    InterfaceIndex via;
};

class PlannedInterfaceTest : public PlannedSearchTest, public testing::WithParamInterface<InterfaceCase> {};

// One reply arrives on each known interface.
TEST_P(PlannedInterfaceTest, QueriesLeaveThroughTheInterfaceAndOnlyItsRepliesCount)
{
    auto sink = std::make_shared<PlanSink>();
    helper.startPlanned(plan("", 1, 100ms, 2000ms, GetParam().interfaceName), sink);
    const std::vector<RecordingTransport::Sent> sent = transport->waitForSent(1);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].via, GetParam().via);

    reply("10.0.0.7", 2);
    reply("10.0.0.8", 3);
    // With no interface both replies count; on index 2 only the one that arrived there does.
    const Names expected = GetParam().via == ANY_INTERFACE ? Names{"10.0.0.7", "10.0.0.8"} : Names{"10.0.0.7"};
    EXPECT_EQ(sink->repliesSoFar(), expected);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, PlannedInterfaceTest,
                         testing::Values(InterfaceCase{"every", "", ANY_INTERFACE}, InterfaceCase{"byName", "eth1", 2},
                                         InterfaceCase{"byAddress", "10.0.0.1", 2}),
                         [](const testing::TestParamInfo<InterfaceCase>& info) { return info.param.name; });

// How each start that sends nothing ends, at once and on the starting thread.
struct FailedStart {
    // socket becomes the transport's open flag; end, code and text are what the sink must have
    // received.
    const char* name;
    std::string request;
    std::string interfaceName;
    bool socket;
    SearchEnd end;
    uint8_t code;
    std::string text;
};

class PlannedFailedStartTest : public PlannedSearchTest, public testing::WithParamInterface<FailedStart> {};

TEST_P(PlannedFailedStartTest, EndsBeforeStartReturnsAndSendsNothing)
{
    const FailedStart& c = GetParam();
    // Closing the transport before the start is what makes the noSocket case.
    transport->open = c.socket;
    auto sink = std::make_shared<PlanSink>();
    // ends and the error are read right after the call returns, without waiting, so they must
    // arrive on this thread before startPlanned returns.
    EXPECT_EQ(helper.startPlanned(plan(c.request, 3, 10ms, 2000ms, c.interfaceName), sink), 0u);
    EXPECT_EQ(sink->ends, (std::vector<SearchEnd>{c.end}));
    EXPECT_EQ(sink->errorCode, c.code);
    EXPECT_EQ(sink->errorText, c.text);
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(transport->sentSoFar().empty());
    // A use count of 1 means the helper kept no shared_ptr to the sink.
    EXPECT_EQ(sink.use_count(), 1) << "nothing of it stays registered";
}

INSTANTIATE_TEST_SUITE_P(Ends, PlannedFailedStartTest,
                         testing::Values(FailedStart{"notJson", "[", "", true, SearchEnd::requestError,
                                                     TK_ERR_JSON_EXCEPTION, "JSON parse error"},
                                         FailedStart{"badAddress", R"(["10.0.0.300"])", "", true,
                                                     SearchEnd::requestError, TK_ERR_INVALID_PARAM, "IP format error"},
                                         FailedStart{"unknownInterface", "", "eth9", true, SearchEnd::requestError,
                                                     TK_ERR_NOT_FOUND, "Unknown interface: eth9"},
                                         FailedStart{"noSocket", "", "", false, SearchEnd::noSocket, TK_ERR_NETWORK,
                                                     "No network socket could be opened"}),
                         [](const testing::TestParamInfo<FailedStart>& info) { return info.param.name; });

TEST_F(PlannedSearchTest, OverlappingSearchesEachGetEveryReplyMeantForThem)
{
    // The fixed API's result callback is not examined here.
    const auto ignore = [](uint8_t, const std::string&) {};
    auto first = std::make_shared<PlanSink>();
    auto second = std::make_shared<PlanSink>();
    auto directed = std::make_shared<PlanSink>();
    helper.startPlanned(plan(""), first);
    helper.serchTerminal("", DEVICE_LISTENING_PORT, ignore);  // the fixed API's broadcast takes its slot
    helper.startPlanned(plan(""), second);
    helper.serchTerminal(R"(["10.0.0.7"])", DEVICE_LISTENING_PORT, ignore);  // claims 10.0.0.7's first reply
    helper.startPlanned(plan(R"(["10.0.0.7","10.0.0.9"])"), directed);       // 10.0.0.9 keeps it going

    reply("10.0.0.7");
    reply("10.0.0.8");
    reply("10.0.0.7");
    EXPECT_EQ(first->repliesSoFar(), (Names{"10.0.0.7", "10.0.0.8", "10.0.0.7"}));
    EXPECT_EQ(second->repliesSoFar(), (Names{"10.0.0.7", "10.0.0.8", "10.0.0.7"}));
    EXPECT_EQ(directed->repliesSoFar(), (Names{"10.0.0.7", "10.0.0.7"}));
}

TEST_F(PlannedStepsTest, AnEndedSearchLeavesNothingBehind)
{
    auto timedOut = std::make_shared<PlanSink>();
    auto answered = std::make_shared<PlanSink>();
    auto shutDown = std::make_shared<PlanSink>();
    helper.startPlanned(plan(R"(["10.0.0.7"])", 3, 100ms, 100ms), timedOut);
    helper.startPlanned(plan(R"(["10.0.0.8"])", 3, 100ms), answered);
    helper.startPlanned(plan(""), shutDown);
    reply("10.0.0.8");
    clock->advance(100ms);
    EXPECT_EQ(timedOut->waitForEnd(), SearchEnd::timedOut);
    EXPECT_EQ(answered->waitForEnd(), SearchEnd::allAnswered);
    helper.endPlannedSearches(SearchEnd::shutDown);
    EXPECT_EQ(shutDown->ends, (std::vector<SearchEnd>{SearchEnd::shutDown}));

    clock->advance(std::chrono::hours(1));  // the clock's steps for them are gone too
    // Iterates over pointers, because copying the shared_ptrs would raise the use counts being
    // checked.
    for (const std::shared_ptr<PlanSink>* sink : {&timedOut, &answered, &shutDown}) {
        EXPECT_EQ(sink->use_count(), 1);
        EXPECT_EQ((*sink)->ends.size(), 1u);
    }
    reply("10.0.0.7");
    EXPECT_EQ(timedOut->repliesSoFar(), Names{});
}

// ---- The host's side: descriptions, the end call and cancelling ----

struct HostCalls {
    // The mutex guards all three vectors; changed is notified from the end callback.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> descriptions;
    std::vector<SearchOutcome> ends;
    std::vector<std::thread::id> endThreads;

    size_t endCount()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return ends.size();
    }
    bool waitForEnd()
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Returns false if no end has come within 60 s.
        return changed.wait_for(lock, 60s, [this] { return !ends.empty(); });
    }
};

class ControlledSearchTest : public testing::Test {
protected:
    // The device callback records the description under the lock but runs duringDevice after
    // releasing it. A hook that calls endNow or calls.endCount would otherwise block on
    // calls.mutex.
    std::shared_ptr<ControlledSearch> make(std::function<void(const std::string&)> duringDevice = nullptr,
                                           std::size_t maxBytes = MAX_SEARCH_MEMORY_BYTES)
    {
        return std::make_shared<ControlledSearch>(
            threads,
            [this, duringDevice](const Reply&, const std::string& description) {
                {
                    std::lock_guard<std::mutex> lock(calls.mutex);
                    calls.descriptions.push_back(description);
                }
                if (duringDevice) {
                    duringDevice(description);
                }
            },
            [this](const SearchOutcome& outcome) {
                std::lock_guard<std::mutex> lock(calls.mutex);
                calls.ends.push_back(outcome);
                calls.endThreads.push_back(std::this_thread::get_id());
                calls.changed.notify_all();
            },
            maxBytes);
    }

    // A reply from ip with body as its JSON; the search adds the ip to the description.
    static SharedReply from(const std::string& ip, const std::string& body = "{}")
    {
        return std::make_shared<const Reply>(body, ip);
    }

    // The tests stop the threads before reading calls without the lock.
    std::shared_ptr<CallbackThreads> threads = std::make_shared<CallbackThreads>();
    HostCalls calls;
};

TEST_F(ControlledSearchTest, EachDistinctDescriptionOnceThenTheEndWithTheirCount)
{
    auto search = make();
    search->repliesArrived({from("10.0.0.7")});
    search->repliesArrived({from("10.0.0.7")});
    search->repliesArrived({from("10.0.0.8", R"({"a":1})")});
    search->ended(SearchEnd::timedOut);
    search->repliesArrived({from("10.0.0.9")});  // after its end
    ASSERT_TRUE(calls.waitForEnd());
    threads->stop();
    EXPECT_EQ(calls.descriptions, (Names{R"({"ip":"10.0.0.7"})", R"({"a":1,"ip":"10.0.0.8"})"}));
    ASSERT_EQ(calls.ends.size(), 1u);
    EXPECT_EQ(calls.ends[0].reason, SearchEnd::timedOut);
    EXPECT_EQ(calls.ends[0].delivered, 2u);
}

// Past its memory bound a search passes on no new description; its end
// counts the replies it dropped, and a repeat of a delivered one is no loss.
TEST_F(ControlledSearchTest, PassesOnDescriptionsUpToItsBoundAndCountsTheDroppedOnes)
{
    // Each description carries about 2000 bytes of padding, so only a few dozen of the 100 fit
    // under 64 KiB.
    constexpr std::size_t BOUND = 64 * 1024;
    constexpr size_t REPLIES = 100;
    auto search = make(nullptr, BOUND);
    const std::string pad(2000, 'x');
    for (size_t n = 0; n < REPLIES; ++n) {
        search->repliesArrived({from("10.0.1." + std::to_string(n), R"({"pad":")" + pad + "\"}")});
    }
    // A repeat of an already delivered reply; the exact dropped count below shows that it is not
    // counted as lost.
    search->repliesArrived({from("10.0.1.0", R"({"pad":")" + pad + "\"}")});
    search->ended(SearchEnd::timedOut);
    ASSERT_TRUE(calls.waitForEnd());
    threads->stop();
    const size_t delivered = calls.descriptions.size();
    ASSERT_GT(delivered, 0u);
    ASSERT_LT(delivered, REPLIES);
    size_t bytes = 0;
    for (size_t n = 0; n < delivered; ++n) {
        // The delivered ones are the earliest arrivals, in order, each with ip placed before pad.
        EXPECT_EQ(calls.descriptions[n], R"({"ip":"10.0.1.)" + std::to_string(n) + R"(","pad":")" + pad + "\"}");
        bytes += calls.descriptions[n].size();
    }
    EXPECT_LE(bytes, BOUND);
    ASSERT_EQ(calls.ends.size(), 1u);
    EXPECT_EQ(calls.ends[0].delivered, delivered);
    EXPECT_EQ(calls.ends[0].dropped, REPLIES - delivered);
}

TEST_F(ControlledSearchTest, AFailedStartEndsOnACallbackThreadWithItsError)
{
    auto search = make();
    // The error is reported first and the end second; the end carries both the code and the text.
    search->requestFailed(TK_ERR_JSON_EXCEPTION, "JSON parse error");
    search->ended(SearchEnd::requestError);
    ASSERT_TRUE(calls.waitForEnd());
    // The end runs on a callback thread, not on the test thread that called ended.
    EXPECT_NE(calls.endThreads[0], std::this_thread::get_id());
    EXPECT_EQ(calls.ends[0].reason, SearchEnd::requestError);
    EXPECT_EQ(calls.ends[0].code, TK_ERR_JSON_EXCEPTION);
    EXPECT_EQ(calls.ends[0].text, "JSON parse error");
}

TEST_F(ControlledSearchTest, CancelWaitsForTheRunningCallbackThenEndsOnItsOwnThread)
{
    std::mutex gate;
    // The test holds the gate, so the callback marks inCallback and then blocks until the test
    // unlocks it.
    std::unique_lock<std::mutex> closed(gate);
    std::atomic<bool> inCallback{false};
    auto search = make([&](const std::string&) {
        inCallback = true;
        std::lock_guard<std::mutex> wait(gate);
    });
    search->repliesArrived({from("10.0.0.7")});
    while (!inCallback) {
        std::this_thread::sleep_for(1ms);
    }
    std::atomic<bool> cancelled{false};
    std::thread canceller([&] {
        search->endNow(SearchEnd::cancelled);
        cancelled = true;
    });
    const std::thread::id cancellerId = canceller.get_id();
    // Arrives while the cancel is waiting; the expected descriptions show it is never delivered.
    search->repliesArrived({from("10.0.0.8")});
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(cancelled) << "it returned while the callback still ran";
    // Lets the callback return, after which endNow can finish and run the end on the canceller's
    // thread.
    closed.unlock();
    canceller.join();

    EXPECT_EQ(calls.descriptions, (Names{R"({"ip":"10.0.0.7"})"}));
    ASSERT_EQ(calls.ends.size(), 1u);
    EXPECT_EQ(calls.ends[0].reason, SearchEnd::cancelled);
    EXPECT_EQ(calls.ends[0].delivered, 1u);
    EXPECT_EQ(calls.endThreads[0], cancellerId);
    search->ended(SearchEnd::timedOut);  // the clock's end, late: nothing more
    search->repliesArrived({from("10.0.0.9")});
    threads->stop();
    EXPECT_EQ(calls.endCount(), 1u);
}

TEST_F(ControlledSearchTest, CancelFromItsOwnCallbackEndsAsTheCallbackReturns)
{
    std::shared_ptr<ControlledSearch> search;
    std::thread::id callbackThread;
    // Starts as true so that a callback that never ran still fails the check.
    bool endCalledInside = true;
    search = make([&](const std::string&) {
        callbackThread = std::this_thread::get_id();
        search->endNow(SearchEnd::cancelled);  // must not wait for itself
        endCalledInside = calls.endCount() > 0;
    });
    search->repliesArrived({from("10.0.0.7")});
    // Queued behind the cancelling callback; it must give no description.
    search->repliesArrived({from("10.0.0.8")});
    ASSERT_TRUE(calls.waitForEnd());
    threads->stop();
    EXPECT_FALSE(endCalledInside);
    EXPECT_EQ(calls.descriptions.size(), 1u) << "no description after the cancel";
    ASSERT_EQ(calls.ends.size(), 1u);
    EXPECT_EQ(calls.ends[0].reason, SearchEnd::cancelled);
    EXPECT_EQ(calls.endThreads[0], callbackThread);
}

// Two threads end the search: the second returns only after the end call that
// the first one makes has returned (a host frees what onEnd uses once its
// ending call returns). An ending call from inside that end call returns at once.
TEST_F(ControlledSearchTest, ASecondEndingCallReturnsAfterTheEndCallReturned)
{
    // inEnd signals that onEnd is running; release keeps onEnd blocked until the test lets it go.
    process::Latch inEnd;
    process::Latch release;
    std::atomic<bool> endReturned{false};
    std::atomic<bool> nestedReturned{false};
    std::shared_ptr<ControlledSearch> search = std::make_shared<ControlledSearch>(
        threads, [](const Reply&, const std::string&) {},
        [&](const SearchOutcome&) {
            search->endNow(SearchEnd::cancelled);  // from inside: must not wait for itself
            nestedReturned = true;
            inEnd.open();
            release.waitOpen(std::chrono::minutes(1));
            endReturned = true;
        });
    search->repliesArrived({from("10.0.0.7")});
    std::thread first([&] { search->endNow(SearchEnd::cancelled); });
    ASSERT_TRUE(inEnd.waitOpen(5000ms));
    EXPECT_TRUE(nestedReturned);
    std::atomic<bool> endReturnedFirst{false};
    process::Latch secondReturned;
    std::thread second([&] {
        search->endNow(SearchEnd::shutDown);
        // Notes whether onEnd had returned by the time the second endNow returned.
        endReturnedFirst = endReturned.load();
        secondReturned.open();
    });
    // A second call that does not wait returns at once; one that waits is let
    // go after a while.
    secondReturned.waitOpen(500ms);
    release.open();
    second.join();
    first.join();
    threads->stop();
    EXPECT_TRUE(endReturnedFirst) << "the second ending call returned while the end call still ran";
}

TEST_F(ControlledSearchTest, AnEndAndACancelAtOnceCallTheEndOnce)
{
    // Repeated to give the race between ended and endNow many chances to deliver two ends.
    for (int round = 0; round < 200; ++round) {
        HostCalls& c = calls;
        {
            std::lock_guard<std::mutex> lock(c.mutex);
            // Only ends is cleared; descriptions keep growing, but this test does not read them.
            c.ends.clear();
        }
        auto search = make();
        search->repliesArrived({from("10.0.0.7")});
        std::thread ender([&] { search->ended(SearchEnd::timedOut); });
        search->endNow(SearchEnd::cancelled);
        ender.join();
        // endNow has returned by now; the extra millisecond gives a late second end time to show
        // in the count.
        std::this_thread::sleep_for(1ms);
        ASSERT_EQ(c.endCount(), 1u) << "round " << round;
    }
}

}  // namespace
