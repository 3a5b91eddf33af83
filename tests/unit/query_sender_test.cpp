// The query sender over a recording fake transport: the order searches take
// turns in, the pace of directed queries, and what an ended search leaves unsent.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "udp/querysender.h"

namespace {

using Clock = std::chrono::steady_clock;
using Names = std::vector<std::string>;

// Records each send with its time; while held, the next send waits to be let go.
class GatedTransport : public Transport {
public:
    EnumUdpInitState sendData(const std::string& ip, uint32_t, std::vector<uint8_t>, InterfaceIndex) override
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_sent.push_back(ip);
        m_times.push_back(Clock::now());
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return !m_held; });
        return normal;
    }
    bool hasEndpoint() override { return true; }
    void onReceive(ReceiveCallback) override {}

    void hold()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = true;
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }
    // Waits until count sends have started; false after a generous time.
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
    std::vector<Clock::time_point> times()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_times;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    Names m_sent;
    std::vector<Clock::time_point> m_times;
};

Names addresses(const std::string& prefix, int count)
{
    Names names;
    for (int i = 1; i <= count; ++i) {
        names.push_back(prefix + std::to_string(i));
    }
    return names;
}

// The targets as a request names them.
std::vector<Target> targets(const Names& texts)
{
    std::vector<Target> named;
    for (const std::string& text : texts) {
        named.push_back(Target{parseDottedDecimal(text).value(), text});
    }
    return named;
}

// The addresses of the senders of received datagrams.
std::vector<uint32_t> senders(const Names& texts)
{
    std::vector<uint32_t> addresses;
    for (const std::string& text : texts) {
        addresses.push_back(parseDottedDecimal(text).value());
    }
    return addresses;
}

constexpr uint32_t PORT = 16601;
const QueryPace UNHURRIED{1000, std::chrono::milliseconds(3500)};

class QuerySenderTest : public testing::Test {
protected:
    std::shared_ptr<GatedTransport> transport = std::make_shared<GatedTransport>();
};

// While the first query is on its way, three searches queue up; from then on
// they take turns, and the broadcast goes in its first turn.
TEST_F(QuerySenderTest, SearchesTakeTurnsOneQueryEach)
{
    QuerySender sender(transport, {}, UNHURRIED);
    transport->hold();
    sender.enqueue(1, targets({"10.0.1.1", "10.0.1.2", "10.0.1.3", "10.0.1.4"}), PORT, true);
    ASSERT_TRUE(transport->waitForSends(1));
    sender.enqueue(2, targets({"10.0.2.1", "10.0.2.2", "10.0.2.3"}), PORT, true);
    sender.enqueue(3, targets({"255.255.255.255"}), PORT, false);
    transport->release();
    sender.waitUntilIdle();
    EXPECT_EQ(transport->sent(), (Names{"10.0.1.1", "10.0.1.2", "10.0.2.1", "255.255.255.255", "10.0.1.3", "10.0.2.2",
                                        "10.0.1.4", "10.0.2.3"}));
}

// Never more unanswered directed queries within the resolution time than the
// pace allows, whatever the machine's speed; broadcasts do not wait for the pace.
TEST_F(QuerySenderTest, DirectedQueriesKeepThePaceAndABroadcastDoesNotWaitBehindThem)
{
    const QueryPace pace{5, std::chrono::seconds(1)};
    QuerySender sender(transport, {}, pace);
    sender.enqueue(1, targets(addresses("10.0.1.", 15)), PORT, true);
    ASSERT_TRUE(transport->waitForSends(5));  // the pace is full
    sender.enqueue(2, targets({"255.255.255.255"}), PORT, true);
    ASSERT_TRUE(transport->waitForSends(6));
    EXPECT_EQ(transport->sent()[5], "255.255.255.255")
        << "the broadcast waited for the directed queries of another search";
    sender.waitUntilIdle();

    std::vector<Clock::time_point> directed;
    const Names sent = transport->sent();
    const std::vector<Clock::time_point> times = transport->times();
    ASSERT_EQ(sent.size(), 16u);
    for (size_t i = 0; i < sent.size(); ++i) {
        if (sent[i] != "255.255.255.255") {
            directed.push_back(times[i]);
        }
    }
    // The sender counts a query from just before it sends; this transport notes it
    // just after, which on a busy machine may be hundreds of milliseconds later. A
    // pace not kept at all sends the 15 within milliseconds of each other.
    const auto slack = pace.resolution / 2;
    for (size_t i = pace.unresolved; i < directed.size(); ++i) {
        EXPECT_GE(directed[i] - directed[i - pace.unresolved], pace.resolution - slack) << "query " << i;
    }
}

// An answer frees its address's place at once, long before the resolution time.
TEST_F(QuerySenderTest, AnAnswerFreesItsPlaceInThePace)
{
    QuerySender sender(transport, {}, QueryPace{2, std::chrono::seconds(60)});
    sender.enqueue(1, targets(addresses("10.0.1.", 4)), PORT, true);
    ASSERT_TRUE(transport->waitForSends(2));
    sender.answered(senders({"10.0.1.1"}));
    ASSERT_TRUE(transport->waitForSends(3));
    sender.answered(senders({"10.0.1.2"}));
    sender.waitUntilIdle();
    EXPECT_EQ(transport->sent(), addresses("10.0.1.", 4));
    // Answered lately, they are resolved: asked again, none waits.
    sender.enqueue(2, targets(addresses("10.0.1.", 2)), PORT, true);
    sender.waitUntilIdle();
    EXPECT_EQ(transport->sent().size(), 6u);
}

// searchDevice's end drops what its search still has queued; the other searches go on.
TEST_F(QuerySenderTest, AForgottenSearchSendsNothingMore)
{
    QuerySender sender(transport, {}, QueryPace{2, std::chrono::seconds(60)});
    sender.enqueue(1, targets(addresses("10.0.1.", 50)), PORT, true);
    sender.enqueue(2, targets({"10.0.2.1"}), PORT, true);
    ASSERT_TRUE(transport->waitForSends(2));
    sender.forget(1);
    sender.enqueue(3, targets({"255.255.255.255"}), PORT, true);
    sender.waitUntilIdle();
    const Names sent = transport->sent();
    EXPECT_LE(sent.size(), 4u) << "queries of the forgotten search went out";
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "10.0.2.1"), 1);
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "255.255.255.255"), 1);
}

// What a forgotten search had left counts: every query, and the addresses among
// them that it never asked at all.
TEST_F(QuerySenderTest, AForgottenSearchCountsWhatItLeftUnsent)
{
    QuerySender sender(transport, {}, QueryPace{1, std::chrono::hours(1)});
    const std::vector<Target> asked = targets({"10.0.1.1", "10.0.1.2", "10.0.1.3"});
    sender.enqueue(1, asked, PORT, true);
    ASSERT_TRUE(transport->waitForSends(1));  // 10.0.1.1 took the only place in the pace
    sender.enqueue(1, asked, PORT, true, ANY_INTERFACE, Asking::again);
    const NotSent notSent = sender.forget(1);
    EXPECT_EQ(notSent.queries, 3u);     // 10.0.1.2 and 10.0.1.3, and 10.0.1.1 again
    EXPECT_EQ(notSent.neverAsked, 2u);  // 10.0.1.2 and 10.0.1.3
    EXPECT_EQ(sender.forget(1).queries, 0u) << "what was dropped is counted once";
    EXPECT_EQ(transport->sent(), Names{"10.0.1.1"});
}

// The answers to queries that waited for the pace come later than a search's
// own: while any wait, the sender keeps a hold (in the library, on the library).
TEST_F(QuerySenderTest, KeepsAHoldWhileQueriesWaitAndLetsItGoOnceTheyLeftOrWereDropped)
{
    std::mutex mutex;
    std::vector<std::weak_ptr<void>> holds;
    const auto alive = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return std::count_if(holds.begin(), holds.end(), [](const std::weak_ptr<void>& h) { return !h.expired(); });
    };
    auto sender =
        std::make_unique<QuerySender>(transport, std::vector<uint8_t>{}, QueryPace{2, std::chrono::seconds(60)});
    sender->holdWhileQueued([&] {
        std::shared_ptr<void> hold = std::make_shared<int>(0);
        std::lock_guard<std::mutex> lock(mutex);
        holds.push_back(hold);
        return hold;
    });
    // Two leave, two wait for answers.
    sender->enqueue(1, targets(addresses("10.0.1.", 4)), PORT, true);
    ASSERT_TRUE(transport->waitForSends(2));
    EXPECT_EQ(alive(), 1) << "no hold while queries waited";
    sender->answered(senders({"10.0.1.1"}));
    sender->answered(senders({"10.0.1.2"}));
    sender->waitUntilIdle();
    EXPECT_EQ(transport->sent().size(), 4u);
    EXPECT_EQ(alive(), 0) << "the hold outlived the queries";
    // The pace is full: all wait, until their search ends, or the sender does.
    sender->enqueue(2, targets(addresses("10.0.2.", 2)), PORT, true);
    EXPECT_EQ(alive(), 1);
    sender->forget(2);
    EXPECT_EQ(alive(), 0) << "kept for a forgotten search";
    sender->enqueue(3, targets(addresses("10.0.3.", 2)), PORT, true);
    EXPECT_EQ(alive(), 1);
    sender.reset();
    EXPECT_EQ(alive(), 0) << "kept after the sender stopped";
}

// A host polling the same addresses faster than the pace queues each once
// while it waits; once sent, the next poll queues it again.
TEST_F(QuerySenderTest, SearchesThatNeverEndShareAQueuedQuery)
{
    QuerySender sender(transport, {}, UNHURRIED);
    transport->hold();
    sender.enqueue(1, targets({"10.0.0.1"}), PORT, false);
    ASSERT_TRUE(transport->waitForSends(1));
    for (SearchId poll = 2; poll < 100; ++poll) {
        sender.enqueue(poll, targets({"10.0.0.2", "10.0.0.3"}), PORT, false);
    }
    // A searchDevice sends its own, in its own turn: its 2 s must not wait for another's.
    sender.enqueue(100, targets({"10.0.0.2"}), PORT, true);
    transport->release();
    sender.waitUntilIdle();
    EXPECT_EQ(transport->sent(), (Names{"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3"}));
    sender.enqueue(101, targets({"10.0.0.2"}), PORT, false);
    sender.waitUntilIdle();
    EXPECT_EQ(transport->sent(), (Names{"10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.3", "10.0.0.2"}));
}

TEST_F(QuerySenderTest, DestroyedWithQueriesQueuedItDropsThemAndEnds)
{
    {
        QuerySender sender(transport, {}, QueryPace{1, std::chrono::seconds(60)});
        sender.enqueue(1, targets(addresses("10.0.1.", 100)), PORT, true);
        ASSERT_TRUE(transport->waitForSends(1));
    }
    EXPECT_LT(transport->sent().size(), 10u);
}

// Sends that may leave at once from the calling thread, recording which thread sent them.
class ImmediateTransport : public Transport {
public:
    explicit ImmediateTransport(bool roomLeft) : m_roomLeft(roomLeft) {}
    EnumUdpInitState sendData(const std::string& ip, uint32_t, std::vector<uint8_t>, InterfaceIndex) override
    {
        record(ip);
        return normal;
    }
    bool trySendData(const std::string& ip, uint32_t, const std::vector<uint8_t>&, InterfaceIndex) override
    {
        if (m_roomLeft) {
            record(ip);
        }
        return m_roomLeft;
    }
    bool hasEndpoint() override { return true; }
    void onReceive(ReceiveCallback) override {}

    std::vector<std::pair<std::string, std::thread::id>> sent()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_sent;
    }

private:
    void record(const std::string& ip)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_sent.emplace_back(ip, std::this_thread::get_id());
    }

    const bool m_roomLeft;
    std::mutex m_mutex;
    std::vector<std::pair<std::string, std::thread::id>> m_sent;
};

// A search's first queries leave from its own thread when nothing else waits;
// what would have to wait for room, or is beyond them, goes out from the
// sender's thread, in order and none lost.
TEST(QuerySenderImmediate, FirstQueriesLeaveFromTheSearchingThreadTheRestFromTheSender)
{
    for (const bool roomLeft : {true, false}) {
        auto transport = std::make_shared<ImmediateTransport>(roomLeft);
        QuerySender sender(transport, {}, UNHURRIED);
        sender.enqueue(1, targets(addresses("10.0.1.", 40)), PORT, true);
        sender.waitUntilIdle();
        const auto sent = transport->sent();
        Names order;
        size_t fromSearchingThread = 0;
        for (const auto& [ip, thread] : sent) {
            order.push_back(ip);
            fromSearchingThread += thread == std::this_thread::get_id() ? 1 : 0;
        }
        EXPECT_EQ(order, addresses("10.0.1.", 40)) << "room left: " << roomLeft;
        EXPECT_EQ(fromSearchingThread, roomLeft ? 16u : 0u);
    }
}

}  // namespace
