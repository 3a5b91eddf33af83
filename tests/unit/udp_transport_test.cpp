// The transport's receive step on the loopback address: nothing leaves the machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <net/if.h>
#include <sys/resource.h>
#include <unistd.h>

#include "udp/udpsocket.h"
#include "support/each_datagram.h"

namespace {

// A socket on the loopback address whose receives give up after a second.
struct LoopbackSocket {
    LoopbackSocket()
    {
        EXPECT_EQ(udp.CreateSocket(), 0);
        EXPECT_TRUE(udp.Bind("127.0.0.1", 0));
        EXPECT_EQ(udp.SetRecvTimeout(1), 0);
    }

    // Where datagrams reach it.
    sockaddr_in address() const
    {
        sockaddr_in bound{};
        bound.sin_family = AF_INET;
        bound.sin_port = htons(udp.bindPort);
        bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return bound;
    }

    // The size of the next datagram, -1 when none comes within a second.
    int receive()
    {
        uint8_t buffer[256];
        sockaddr_in from{};
        return udp.Recv(buffer, sizeof(buffer), from);
    }

    XUdp udp;
};

// While it lives, the process can open no further descriptor, as when a host
// has used up its limit.
class NoDescriptorLeft {
public:
    NoDescriptorLeft()
    {
        getrlimit(RLIMIT_NOFILE, &m_saved);
        const int lowestFree = open("/dev/null", O_RDONLY);
        close(lowestFree);
        rlimit limit = m_saved;
        limit.rlim_cur = rlim_t(lowestFree);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~NoDescriptorLeft() { setrlimit(RLIMIT_NOFILE, &m_saved); }
    NoDescriptorLeft(const NoDescriptorLeft&) = delete;
    NoDescriptorLeft& operator=(const NoDescriptorLeft&) = delete;

private:
    rlimit m_saved{};
};

TEST(Endpoint, OneThatCouldNotOpenIsReportedAndOpenedByTheNextSearch)
{
#ifdef VESTRA_KIT_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check memory";
#endif
    LoopbackSocket device;
    std::unique_ptr<UdpSocket> transport;
    {
        NoDescriptorLeft limit;
        transport = std::make_unique<UdpSocket>();
        EXPECT_EQ(transport->sendData("127.0.0.1", device.udp.bindPort, {1, 2, 3}, ANY_INTERFACE), error);
        transport->followAddressChanges();  // still none to be had
        EXPECT_EQ(transport->sendData("127.0.0.1", device.udp.bindPort, {1, 2, 3}, ANY_INTERFACE), error);
    }
    EXPECT_EQ(device.receive(), -1);
    transport->followAddressChanges();
    EXPECT_EQ(transport->sendData("127.0.0.1", device.udp.bindPort, {1, 2, 3}, ANY_INTERFACE), normal);
    EXPECT_EQ(device.receive(), 3);
}

// The class interface's sendData reports nothing: with no endpoint it sends
// nothing and is still normal.
TEST(ClassInterface, SendDataIsNormalAlsoWithNoEndpoint)
{
#ifdef VESTRA_KIT_SANITIZED
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own to check memory";
#endif
    LoopbackSocket device;
    {
        NoDescriptorLeft limit;
        UdpSocket transport;
        EXPECT_FALSE(transport.hasEndpoint());
        EXPECT_EQ(transport.sendData("127.0.0.1", device.udp.bindPort, {1, 2, 3}), normal);
    }
    EXPECT_EQ(device.receive(), -1);
}

// The class interface's receive step: a datagram of at least one byte reaches
// the callback whole (also beyond 1,024 bytes), with its sender's address;
// an empty datagram and one received while the callback is empty do not.
TEST(ClassInterface, ReceiveStepHandsEachDatagramWholeWithItsSender)
{
    UdpSocket transport;  // its own endpoint stays idle
    LoopbackSocket receiver;
    LoopbackSocket sender;
    std::vector<std::pair<std::vector<uint8_t>, std::string>> delivered;
    const auto record = [&delivered](std::vector<uint8_t> bytes, std::string ip) {
        delivered.emplace_back(std::move(bytes), std::move(ip));
    };
    const auto sendAndReceive = [&](size_t size) {
        const std::vector<uint8_t> datagram(size, uint8_t(size));
        const sockaddr_in to = receiver.address();
        ASSERT_EQ(sendto(int(sender.udp.usock), datagram.data(), datagram.size(), 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof(to)),
                  ssize_t(size));
        transport.recvData(&receiver.udp);
    };

    transport.onReceive(record);
    for (const size_t size : {3, 0, 2000}) {
        sendAndReceive(size);
    }
    transport.onReceive(UdpSocket::DatagramCallback());
    sendAndReceive(5);
    transport.onReceive(record);
    testing::internal::CaptureStdout();
    sendAndReceive(1);
    const std::string trace = testing::internal::GetCapturedStdout();

    const std::vector<std::pair<std::vector<uint8_t>, std::string>> expected{
        {std::vector<uint8_t>(3, 3), "127.0.0.1"},
        {std::vector<uint8_t>(2000, uint8_t(2000)), "127.0.0.1"},
        {std::vector<uint8_t>(1, 1), "127.0.0.1"}};
    EXPECT_EQ(delivered, expected);
    EXPECT_EQ(trace, "recv udp 127.0.0.1:" + std::to_string(sender.udp.bindPort) +
                         "->0.0.0.0:" + std::to_string(receiver.udp.bindPort) + " Len:1\r\n");
}

// A host that closed its standard input gets descriptor 0 for the next socket.
TEST(Endpoint, DescriptorZeroIsASocketLikeAnyOther)
{
    LoopbackSocket device;
    const int savedInput = dup(STDIN_FILENO);
    ASSERT_GE(savedInput, 0);
    close(STDIN_FILENO);
    {
        XUdp udp;
        ASSERT_EQ(udp.CreateSocket(), 0);
        EXPECT_EQ(udp.usock, 0);
        EXPECT_TRUE(udp.Bind("127.0.0.1", 0));
        const uint8_t datagram[] = {1, 2, 3};
        EXPECT_EQ(udp.Send(datagram, 3, "127.0.0.1", device.udp.bindPort), 3);
        EXPECT_EQ(device.receive(), 3);
        udp.Close();
        EXPECT_EQ(udp.usock, XUdp::NO_SOCKET);
        EXPECT_EQ(fcntl(STDIN_FILENO, F_GETFD), -1) << "Close left descriptor 0 open";
    }
    dup2(savedInput, STDIN_FILENO);
    close(savedInput);
}

// The trace line names the size asked for, whether or not it went out; the
// result counts the bytes that did.
TEST(Endpoint, SendTracesTheSizeAskedForAndReturnsTheBytesSent)
{
    LoopbackSocket device;
    LoopbackSocket sender;
    XUdp& udp = sender.udp;
    const std::string line = "send udp udp " + udp.bindIP + ":" + std::to_string(udp.bindPort) +
                             "->127.0.0.1:" + std::to_string(device.udp.bindPort) + " Len:";
    struct Case {
        size_t size;
        int sent;
    };
    for (const Case& c : {Case{24, 24}, Case{70000, 0}}) {  // 70,000 bytes exceed any UDP datagram
        const std::vector<uint8_t> bytes(c.size, 0x5A);
        testing::internal::CaptureStdout();
        const int sent = udp.Send(bytes.data(), int(bytes.size()), "127.0.0.1", device.udp.bindPort);
        const std::string trace = testing::internal::GetCapturedStdout();
        EXPECT_EQ(sent, c.sent) << c.size;
        EXPECT_EQ(trace, line + std::to_string(c.size) + "\r\n") << c.size;
    }
}

TEST(ReceiveStep, AFailedReceiveTracesThePreviousSender)
{
    UdpSocket transport;  // its own endpoint stays idle
    LoopbackSocket loopbackReceiver;
    LoopbackSocket loopbackSender;
    XUdp& receiver = loopbackReceiver.udp;
    XUdp& sender = loopbackSender.udp;
    const uint8_t datagram[] = {1, 2, 3};
    ASSERT_EQ(sender.Send(datagram, 3, "127.0.0.1", receiver.bindPort), 3);

    DatagramBatch batch;
    std::vector<ReceivedDatagram> datagrams;
    testing::internal::CaptureStdout();
    const bool first = transport.recvData(&receiver, batch, datagrams);
    const bool second = transport.recvData(&receiver, batch, datagrams);  // times out
    const std::string trace = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    const std::string previous =
        "recv udp 127.0.0.1:" + std::to_string(sender.bindPort) + "->0.0.0.0:" + std::to_string(receiver.bindPort);
    EXPECT_EQ(trace, previous + " Len:3\r\n" + previous + " Len:-1\r\n");
}

// Datagrams that waited in the socket come out in batches, with the trace text
// and order of one receive per datagram, and each reaches the callback whole.
TEST(ReceiveStep, ABatchKeepsEachDatagramsTraceLineAndOrder)
{
    UdpSocket transport;
    std::vector<std::vector<uint8_t>> delivered;
    transport.onReceive(eachDatagram([&delivered](std::vector<uint8_t> datagram, std::string ip, InterfaceIndex) {
        EXPECT_EQ(ip, "127.0.0.1");
        delivered.push_back(std::move(datagram));
    }));
    LoopbackSocket loopbackReceiver;
    LoopbackSocket loopbackSender;
    XUdp& receiver = loopbackReceiver.udp;
    XUdp& sender = loopbackSender.udp;
    receiver.SetRecvBufferSize(1 << 20);  // room for every datagram below

    std::vector<std::vector<uint8_t>> sent;
    std::string expectedTrace;
    const std::string line = "recv udp 127.0.0.1:" + std::to_string(sender.bindPort) +
                             "->0.0.0.0:" + std::to_string(receiver.bindPort) + " Len:";
    for (size_t k = 1; k <= 2 * DatagramBatch::SLOTS + 3; ++k) {
        sent.emplace_back(k, uint8_t(k));  // sizes 1, 2, 3, ... show the order
        ASSERT_EQ(sender.Send(sent.back().data(), int(k), "127.0.0.1", receiver.bindPort), int(k));
        expectedTrace += line + std::to_string(k) + "\r\n";
    }

    DatagramBatch batch;
    std::vector<ReceivedDatagram> datagrams;
    size_t largestBatch = 0;
    testing::internal::CaptureStdout();
    while (delivered.size() < sent.size() && transport.recvData(&receiver, batch, datagrams)) {
        largestBatch = std::max(largestBatch, batch.count);
    }
    const std::string trace = testing::internal::GetCapturedStdout();

    EXPECT_EQ(trace, expectedTrace);
    EXPECT_EQ(delivered, sent);
    EXPECT_GT(largestBatch, 1u);
}

// Lines of a batch that finds another thread holding standard output wait
// (the receive does not), and come out once it is free, in order and unchanged.
TEST(ReceiveStep, LinesWaitWhileAnotherThreadWrites)
{
    UdpSocket transport;
    LoopbackSocket loopbackReceiver;
    LoopbackSocket loopbackSender;
    XUdp& receiver = loopbackReceiver.udp;
    XUdp& sender = loopbackSender.udp;
    const std::string line = "recv udp 127.0.0.1:" + std::to_string(sender.bindPort) +
                             "->0.0.0.0:" + std::to_string(receiver.bindPort) + " Len:";
    const std::string sendLine = "send udp udp 0.0.0.0:" + std::to_string(sender.bindPort) +
                                 "->127.0.0.1:" + std::to_string(receiver.bindPort) + " Len:";
    const uint8_t datagram[5] = {};
    const auto send = [&](int size) { ASSERT_EQ(sender.Send(datagram, size, "127.0.0.1", receiver.bindPort), size); };

    DatagramBatch batch;
    std::vector<ReceivedDatagram> datagrams;
    testing::internal::CaptureStdout();
    send(1);
    send(2);
    std::mutex held;
    held.lock();
    std::thread writer([&held] {
        flockfile(stdout);
        held.lock();  // until the receive below is done
        funlockfile(stdout);
        held.unlock();
    });
    while (ftrylockfile(stdout) == 0) {  // until the writer holds it
        funlockfile(stdout);
        std::this_thread::yield();
    }
    const bool first = transport.recvData(&receiver, batch, datagrams);
    held.unlock();
    writer.join();
    send(3);
    const bool second = transport.recvData(&receiver, batch, datagrams);
    const std::string trace = testing::internal::GetCapturedStdout();

    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    // The waiting lines went out before the third send's line.
    EXPECT_EQ(trace, sendLine + "1\r\n" + sendLine + "2\r\n" + line + "1\r\n" + line + "2\r\n" + sendLine + "3\r\n" +
                         line + "3\r\n");
}

// Waits for count datagrams to reach the transport's callback.
class Arrivals {
public:
    void add(std::vector<uint8_t> datagram)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_datagrams.push_back(std::move(datagram));
        m_changed.notify_all();
    }
    std::vector<std::vector<uint8_t>> waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_datagrams.size() >= count; });
        return m_datagrams;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::vector<uint8_t>> m_datagrams;
};

// However many sockets share the transport's port, a query goes out once, and a
// reply from any sender reaches the callback once.
TEST(SharedPort, OneQueryOutAndEveryReplyIn)
{
    auto arrivals = std::make_shared<Arrivals>();
    UdpSocket transport;
    transport.onReceive(eachDatagram([arrivals](std::vector<uint8_t> datagram, std::string, InterfaceIndex) {
        arrivals->add(std::move(datagram));
    }));
    LoopbackSocket loopbackDevice;
    XUdp& device = loopbackDevice.udp;

    transport.sendData("127.0.0.1", device.bindPort, {7, 7, 7});
    uint8_t buffer[16];
    sockaddr_in transportAddress{};
    ASSERT_EQ(device.Recv(buffer, sizeof(buffer), transportAddress), 3);
    sockaddr_in again{};
    EXPECT_EQ(device.Recv(buffer, sizeof(buffer), again), -1);  // no second copy within a second

    // Many senders: the kernel spreads them over every socket on the port.
    constexpr size_t SENDERS = 64;
    std::vector<std::unique_ptr<XUdp>> senders;
    std::vector<std::vector<uint8_t>> sent;
    for (size_t k = 0; k < SENDERS; ++k) {
        senders.push_back(std::make_unique<XUdp>());
        ASSERT_EQ(senders.back()->CreateSocket(), 0);
        ASSERT_TRUE(senders.back()->Bind("127.0.0.1", 0));
        sent.push_back({uint8_t(k), uint8_t(k + 1)});
        senders.back()->Send(sent.back().data(), 2, "127.0.0.1", ntohs(transportAddress.sin_port));
    }
    std::vector<std::vector<uint8_t>> received = arrivals->waitFor(SENDERS);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // and nothing twice
    received = arrivals->waitFor(SENDERS);
    std::sort(received.begin(), received.end());
    EXPECT_EQ(received, sent);
}

// The loopback interface by name or by its address; nothing for a name or an
// address that no interface of the host has.
TEST(Interfaces, FindsLoopbackByNameOrAddressAndNothingUnknown)
{
    UdpSocket transport;
    const InterfaceIndex loopback = if_nametoindex("lo");
    ASSERT_NE(loopback, 0u);
    struct Case {
        const char* nameOrAddress;
        std::optional<InterfaceIndex> found;
    };
    for (const Case& c : {Case{"lo", loopback}, Case{"127.0.0.1", loopback}, Case{"127.000.000.001", loopback},
                          Case{"127.0.0.2", std::nullopt},  // routed to lo, not held by it
                          Case{"no-such-if0", std::nullopt}, Case{"LO", std::nullopt}, Case{"lo:", std::nullopt},
                          Case{"", std::nullopt}, Case{"203.0.113.9", std::nullopt}}) {
        EXPECT_EQ(transport.findInterface(c.nameOrAddress), c.found) << c.nameOrAddress;
    }
}

// A query limited to lo goes out, and the reply comes with lo's index: through
// the endpoint and through any listener sharing its port.
TEST(Interfaces, ADatagramReceivedOverLoopbackCarriesLosIndex)
{
    const InterfaceIndex loopback = if_nametoindex("lo");
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, InterfaceIndex>> arrivals;
    UdpSocket transport;
    transport.onReceive(eachDatagram([&](std::vector<uint8_t>, std::string ip, InterfaceIndex arrival) {
        std::lock_guard<std::mutex> lock(mutex);
        arrivals.emplace_back(ip, arrival);
        changed.notify_all();
    }));
    LoopbackSocket loopbackDevice;
    XUdp& device = loopbackDevice.udp;

    ASSERT_EQ(transport.sendData("127.0.0.1", device.bindPort, {1, 2, 3}, loopback), normal);
    uint8_t buffer[16];
    sockaddr_in transportAddress{};
    ASSERT_EQ(device.Recv(buffer, sizeof(buffer), transportAddress), 3);
    // Many senders, so that the listeners sharing the port get some too.
    constexpr size_t SENDERS = 32;
    std::vector<std::unique_ptr<LoopbackSocket>> senders;
    for (size_t k = 0; k < SENDERS; ++k) {
        senders.push_back(std::make_unique<LoopbackSocket>());
        senders.back()->udp.Send(buffer, 1, "127.0.0.1", ntohs(transportAddress.sin_port));
    }
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return arrivals.size() >= SENDERS; });
    EXPECT_EQ(arrivals, decltype(arrivals)(SENDERS, {"127.0.0.1", loopback}));
}

// ---- The endpoint's small contracts ----

TEST(Endpoint, StrIp4ToValueReadsPiecesLikeAtoiFirstPieceMostSignificant)
{
    struct Case {
        const char* text;
        unsigned long value;
    };
    for (const Case& c : {Case{"192.168.1.10", 0xC0A8010Aul}, Case{"10.1", 0x0A010000ul}, Case{"1..2", 0x01020000ul},
                          Case{"1.2.3.4.5", 0x01020304ul}, Case{"1.256.0.0", 0x02000000ul}, Case{"", 0ul},
                          Case{"...", 0ul}, Case{"192.168.100.2001", 0xC0A864C8ul}}) {  // 15 characters count
        EXPECT_EQ(XUdp::StrIp4ToValue(c.text), c.value) << c.text;
    }
}

// Each time-out setter prints one text; the failed send setter's has no line end.
TEST(Endpoint, TimeoutSettersPrintTheirTexts)
{
    struct Case {
        bool open;
        int (XUdp::*set)(int);
        int result;
        std::string text;
    };
    for (const Case& c : {Case{true, &XUdp::SetRecvTimeout, 0, "set udp recv timeout success. 3 seconds\n"},
                          Case{true, &XUdp::SetSendTimeout, 0, "set udp send timeout success. 3 seconds\n"},
                          Case{false, &XUdp::SetRecvTimeout, -1, "set udp receive failed.\n"},
                          Case{false, &XUdp::SetSendTimeout, -1, "set udp send failed."}}) {
        XUdp udp;
        if (c.open) {
            ASSERT_EQ(udp.CreateSocket(), 0);
        }
        testing::internal::CaptureStdout();
        const int result = (udp.*c.set)(3);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.text);
        EXPECT_EQ(result, c.result) << c.text;
    }
}

TEST(Endpoint, ReceiveIntoASmallerBufferGivesTheBufferSize)
{
    LoopbackSocket device;
    LoopbackSocket sender;
    const std::vector<uint8_t> datagram(100, 0x42);
    ASSERT_EQ(sender.udp.Send(datagram.data(), int(datagram.size()), "127.0.0.1", device.udp.bindPort), 100);
    uint8_t buffer[10];
    sockaddr_in from{};
    EXPECT_EQ(device.udp.Recv(buffer, sizeof(buffer), from), 10);
    EXPECT_EQ(device.receive(), -1) << "the rest of the datagram must be gone";
}

// A Close with no socket of its own must not close a descriptor the process
// opened meanwhile under the same number.
TEST(Endpoint, CloseTwiceOrBeforeCreateSocketDoesNothing)
{
    XUdp neverOpened;
    const int before = open("/dev/null", O_RDONLY);
    neverOpened.Close();
    EXPECT_NE(fcntl(before, F_GETFD), -1) << "Close before CreateSocket closed a descriptor";
    EXPECT_EQ(neverOpened.usock, XUdp::NO_SOCKET);
    close(before);

    XUdp udp;
    ASSERT_EQ(udp.CreateSocket(), 0);
    const int number = int(udp.usock);
    udp.Close();
    const int reused = open("/dev/null", O_RDONLY);  // takes the lowest free number: the socket's
    EXPECT_EQ(reused, number);
    udp.Close();
    EXPECT_NE(fcntl(reused, F_GETFD), -1) << "the second Close closed another descriptor";
    close(reused);
}

// Only the low 16 bits of the port are used: 65536 + p reaches port p.
TEST(Transport, SendsToTheLow16BitsOfThePort)
{
    LoopbackSocket device;
    UdpSocket transport;
    EXPECT_EQ(transport.sendData("127.0.0.1", 65536u + device.udp.bindPort, {9, 8, 7}), normal);
    EXPECT_EQ(device.receive(), 3);
}

// A datagram read while no callback is set (before onReceive, or after an empty
// one) is dropped, not kept for the callback set later.
TEST(ReceiveStep, DatagramsWithoutACallbackAreDropped)
{
    UdpSocket transport;
    LoopbackSocket receiver;
    LoopbackSocket sender;
    std::vector<std::vector<uint8_t>> delivered;
    const ReceiveCallback record =
        eachDatagram([&delivered](std::vector<uint8_t> datagram, std::string, InterfaceIndex) {
            delivered.push_back(std::move(datagram));
        });
    const auto sendAndReceive = [&](uint8_t mark) {
        const uint8_t datagram[] = {mark};
        ASSERT_EQ(sender.udp.Send(datagram, 1, "127.0.0.1", receiver.udp.bindPort), 1);
        DatagramBatch batch;
        std::vector<ReceivedDatagram> datagrams;
        EXPECT_TRUE(transport.recvData(&receiver.udp, batch, datagrams)) << int(mark);
    };

    sendAndReceive(1);  // before onReceive
    transport.onReceive(record);
    sendAndReceive(2);
    transport.onReceive(ReceiveCallback());
    sendAndReceive(3);  // after an empty callable
    transport.onReceive(record);
    sendAndReceive(4);

    EXPECT_EQ(delivered, (std::vector<std::vector<uint8_t>>{{2}, {4}}));
}

}  // namespace
