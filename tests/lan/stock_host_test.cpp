// A host as an unprivileged process on a stock Linux runs it: the private LAN's
// user namespace refuses SO_RCVBUFFORCE, and a preloaded shim caps SO_RCVBUF at
// the stock net.core.rmem_max (212,992). The library then spreads its port over
// several sockets, each with its own receive thread; every reply must still
// reach each search once, with one trace line, and a shutdown must leave nothing.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/expectations.h"
#include "support/privlan.h"
#include "support/process.h"
#include "support/text.h"

namespace {

using privlan::Devices;
using process::socketsOpen;

constexpr int STOCK_RMEM_MAX = 212992;
constexpr size_t DEVICES = 2000;
// Enough sockets share the port that their buffers hold 32 MiB together (a stock
// limit grants 416 KiB each), up to 64; one receive thread per CPU serves them,
// up to eight, and at least two.
const int SHARING_SOCKETS = 64;
const int RECEIVE_THREADS = int(std::clamp(std::thread::hardware_concurrency(), 2u, 8u));

// What the kernel grants a socket that asks for 32 MiB, as the library does.
int grantedReceiveBuffer()
{
    const int sock = socket(AF_INET, SOCK_DGRAM, 0);
    int bytes = 32 * 1024 * 1024;
    setsockopt(sock, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
    setsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
    socklen_t length = sizeof(bytes);
    getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &bytes, &length);
    close(sock);
    return bytes;
}

// Each device's address, counted once per recv trace line from it.
std::map<std::string, int> recvLinesBySender(const std::string& trace)
{
    static const std::regex line(R"(recv udp (10\.77\.\d+\.\d+):16601->0\.0\.0\.0:\d+ Len:\d+\r)");
    std::map<std::string, int> senders;
    for (const std::string& text : support::linesOf(trace)) {
        std::smatch match;
        if (std::regex_match(text, match, line)) {
            ++senders[match[1]];
        }
    }
    return senders;
}

support::Recorder found;

class StockHost : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // Without the limits in force these tests would prove nothing.
        ASSERT_LE(grantedReceiveBuffer(), 2 * STOCK_RMEM_MAX) << "SO_RCVBUF is not capped: is the shim preloaded?";
    }

    void TearDown() override { searchDeviceShutdown(); }

    Devices devices{{"--devices", std::to_string(DEVICES), "--body-size", "300", "--spread-ms", "200"}};
};

TEST_F(StockHost, EveryReplyReachesASearchOnceWithOneTraceLine)
{
    const int socketsBefore = socketsOpen();
    testing::internal::CaptureStdout();
    const support::Outcome outcome = support::search("");
    const std::string trace = testing::internal::GetCapturedStdout();

    EXPECT_EQ(socketsOpen() - socketsBefore, SHARING_SOCKETS) << "the port is not shared as on a stock machine";
    ASSERT_EQ(outcome.code, TK_OK) << outcome.data;
    std::set<std::string> addresses;
    const nlohmann::json array = nlohmann::json::parse(outcome.data);
    for (const nlohmann::json& description : array) {
        addresses.insert(description.at("ip").get<std::string>());
    }
    EXPECT_EQ(array.size(), DEVICES);
    EXPECT_EQ(addresses.size(), DEVICES);
    const std::map<std::string, int> senders = recvLinesBySender(trace);
    EXPECT_EQ(senders.size(), DEVICES);
    for (const auto& sender : senders) {
        EXPECT_EQ(sender.second, 1) << sender.first << " traced more than once";
    }
}

TEST_F(StockHost, AnAsyncSearchGetsEveryDeviceOnce)
{
    found.clear();
    searchDeviceAsync("", support::recordTo<found>);
    const std::vector<support::Call> calls = found.waitFor(DEVICES);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // and nothing twice
    const std::vector<std::string> texts = support::sortedTexts(found.calls());
    EXPECT_EQ(texts.size(), DEVICES);
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size());
    EXPECT_EQ(calls.size(), DEVICES);
}

TEST_F(StockHost, ShutdownClosesEverySharingSocketAndEndsItsThread)
{
    const int socketsBefore = socketsOpen();
    const int threadsBefore = process::entriesOf("/proc/self/task");
    ASSERT_EQ(support::search(R"(["10.77.128.1"])").code, TK_OK);
    EXPECT_EQ(socketsOpen() - socketsBefore, SHARING_SOCKETS);
    EXPECT_GE(process::entriesOf("/proc/self/task") - threadsBefore, RECEIVE_THREADS);
    searchDeviceShutdown();
    EXPECT_EQ(socketsOpen(), socketsBefore);
    EXPECT_EQ(process::entriesOf("/proc/self/task"), threadsBefore);
}

}  // namespace
