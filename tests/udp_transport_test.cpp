// The transport's receive step on the loopback address: nothing leaves the machine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp/udpsocket.h"

namespace {

// The same `from` is passed to both receives. The expected trace shows the failed, timed-out call
// naming the first call's sender again, with Len:-1.
TEST(ReceiveStep, AFailedReceiveTracesThePreviousSender)
{
    UdpSocket transport;  // its own endpoint stays idle
    XUdp receiver;
    XUdp sender;
    ASSERT_EQ(receiver.CreateSocket(), 0);
    ASSERT_TRUE(receiver.Bind("127.0.0.1", 0));
    ASSERT_EQ(sender.CreateSocket(), 0);
    ASSERT_TRUE(sender.Bind("127.0.0.1", 0));
    ASSERT_EQ(receiver.SetRecvTimeout(1), 0);
    const uint8_t datagram[] = {1, 2, 3};
    ASSERT_EQ(sender.Send(datagram, 3, "127.0.0.1", receiver.bindPort), 3);

    std::vector<uint8_t> buffer(2048);
    sockaddr_in from{};
    testing::internal::CaptureStdout();
    const bool first = transport.recvData(&receiver, buffer, from);
    const bool second = transport.recvData(&receiver, buffer, from);  // times out
    const std::string trace = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    const std::string previous = "recv udp 127.0.0.1:" + std::to_string(sender.bindPort) + "->0.0.0.0:" +
                                 std::to_string(receiver.bindPort);
    EXPECT_EQ(trace, previous + " Len:3\r\n" + previous + " Len:-1\r\n");
}

}  // namespace
