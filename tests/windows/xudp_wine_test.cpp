// The Windows side of one endpoint, on the loopback address only.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>

#include "udp/trace.h"
#include "udp/xudp.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall time since start, in fractional seconds, for the timing bounds below.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// ip is the address passed to Bind, and bound is what bindIP must read afterwards.
struct BindCase {
    const char* ip;
    const char* bound;
};

class XUdpBindTest : public testing::TestWithParam<BindCase> {};

TEST_P(XUdpBindTest, BindsTheAddressAskedForOnASystemChosenPort)
{
    XUdp udp;
    ASSERT_EQ(udp.CreateSocket(), 0);
    ASSERT_TRUE(udp.Bind(GetParam().ip, 0));
    EXPECT_EQ(udp.bindIP, GetParam().bound);
    EXPECT_NE(udp.bindPort, 0);
}

// An empty address is expected to bind the wildcard 0.0.0.0.
INSTANTIATE_TEST_SUITE_P(Wine, XUdpBindTest,
                         testing::Values(BindCase{"127.0.0.1", "127.0.0.1"}, BindCase{"0.0.0.0", "0.0.0.0"},
                                         BindCase{"", "0.0.0.0"}));

// Only the receive time-out may print a trace line; a send time-out line would break the exact
// match below.
TEST(XUdpWine, SendTimeoutIsSetSilentlyAndReceiveTimeoutIsReported)
{
    XUdp udp;
    ASSERT_EQ(udp.CreateSocket(), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(udp.SetSendTimeout(3), 0);
    EXPECT_EQ(udp.SetRecvTimeout(1), 0);
    // Capture must stay open until drainTrace returns, or lines still queued on the writer thread
    // would be missed.
    drainTrace();  // Windows writes trace lines on the trace writer thread
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "set udp recv timeout success. 1 seconds\n");
}

// Winsock takes milliseconds: one second must not become one millisecond.
TEST(XUdpWine, ReceiveTimeoutCountsSeconds)
{
    // Bound to loopback with nothing sent, Recv can only end by its time-out.
    XUdp udp;
    ASSERT_EQ(udp.CreateSocket(), 0);
    ASSERT_TRUE(udp.Bind("127.0.0.1", 0));
    ASSERT_EQ(udp.SetRecvTimeout(1), 0);
    uint8_t buffer[64];
    sockaddr_in from{};
    const auto start = Clock::now();
    EXPECT_EQ(udp.Recv(buffer, sizeof(buffer), from), -1);
    // The 0.5 s floor catches a time-out taken as milliseconds; the 10 s ceiling catches a receive
    // that never gives up.
    EXPECT_GE(secondsSince(start), 0.5);
    EXPECT_LT(secondsSince(start), 10.0);
}

TEST(XUdpWine, DatagramToItselfArrivesWithItsSender)
{
    XUdp udp;
    ASSERT_EQ(udp.CreateSocket(), 0);
    ASSERT_TRUE(udp.Bind("127.0.0.1", 0));
    const uint8_t message[] = {1, 2, 3, 4, 5};
    // Sending to its own bound port makes the socket both sender and receiver, so from must name
    // itself.
    EXPECT_EQ(udp.Send(message, sizeof(message), "127.0.0.1", udp.bindPort), int(sizeof(message)));
    uint8_t buffer[64] = {};
    sockaddr_in from{};
    ASSERT_EQ(udp.Recv(buffer, sizeof(buffer), from), int(sizeof(message)));
    EXPECT_EQ(std::memcmp(buffer, message, sizeof(message)), 0);
    EXPECT_EQ(XUdp::AddressText(from.sin_addr), "127.0.0.1");
    EXPECT_EQ(ntohs(from.sin_port), udp.bindPort);
}

// The transport's teardown relies on this: a receive with no time-out returns
// once another thread wakes it, and the socket is closed exactly once.
TEST(XUdpWine, WakeReceiverEndsABlockedReceive)
{
    XUdp udp;
    ASSERT_EQ(udp.CreateSocket(), 0);
    ASSERT_TRUE(udp.Bind("127.0.0.1", 0));
    // The receive runs on another thread because it blocks with no time-out.
    auto received = std::async(std::launch::async, [&udp] {
        uint8_t buffer[64];
        sockaddr_in from{};
        return udp.Recv(buffer, sizeof(buffer), from);
    });
    // A timeout status after 300 ms shows the receive really is blocked before it is woken.
    EXPECT_EQ(received.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    udp.WakeReceiver();
    ASSERT_EQ(received.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_LE(received.get(), 0);
    // WakeReceiver has already closed the socket, so the later Close must leave usock unchanged.
    EXPECT_EQ(udp.usock, XUdp::NO_SOCKET);
    udp.Close();
    EXPECT_EQ(udp.usock, XUdp::NO_SOCKET);
}

}  // namespace
