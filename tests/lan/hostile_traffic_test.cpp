// Searches while the library's socket is flooded with hostile datagrams on the
// private LAN: devices are still found, nothing handed over is corrupted, and
// the process lives on.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "hostile_traffic.h"
#include "support/expectations.h"
#include "support/privlan.h"
#include "support/smallstack.h"

namespace {

using nlohmann::json;

const std::vector<std::string> REAL_DEVICES{"10.77.160.1", "10.77.160.2"};

std::string realDescription(size_t index)
{
    return support::simulatedDescription(REAL_DEVICES[index], int(index) + 1);
}

enum class Kind { Real, Intruder, DeepBody, Corrupt };

// What a text handed to the host is, judged by what the devices and the sender sent.
Kind classify(const std::string& text)
{
    for (size_t i = 0; i < REAL_DEVICES.size(); ++i) {
        if (text == realDescription(i)) {
            return Kind::Real;
        }
    }
    static const std::string deepArray = hostile::deepArrayBody();
    static const std::string deepObject = hostile::deepObjectBody();
    if (text == deepArray || text == deepObject) {
        return Kind::DeepBody;
    }
    const json value = json::parse(text, nullptr, false);
    if (value.is_object() && value.size() == 2 && value.contains("intruder") &&
        value["intruder"].is_number_unsigned() && value.contains("ip") && value["ip"].is_string()) {
        const std::string ip = value["ip"];
        for (int i = 0; i < hostile::SOURCE_COUNT; ++i) {
            if (ip == hostile::sourceAddress(i)) {
                return Kind::Intruder;
            }
        }
    }
    return Kind::Corrupt;
}

struct SyncResult {
    int code = -1;
    std::vector<std::string> elements;  // each array element, serialised again
};

SyncResult search(const std::string& request)
{
    const support::Outcome outcome = support::search(request);
    SyncResult result;
    result.code = outcome.code;
    if (outcome.code == TK_OK) {
        for (const json& element : json::parse(outcome.data)) {
            result.elements.push_back(element.dump());
        }
    }
    return result;
}

std::map<Kind, int> tally(const std::vector<std::string>& texts)
{
    std::map<Kind, int> counts;
    for (const std::string& text : texts) {
        ++counts[classify(text)];
        EXPECT_NE(classify(text), Kind::Corrupt) << text.substr(0, 200);
    }
    return counts;
}

bool holds(const std::vector<std::string>& texts, const std::string& text)
{
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

std::mutex asyncMutex;
std::vector<std::string> asyncTexts;

void recordAsync(uint16_t code, const char* data)
{
    std::lock_guard<std::mutex> lock(asyncMutex);
    asyncTexts.push_back(code == TK_OK ? data : "code " + std::to_string(code));
}

// The library keeps one socket for the life of the process; the device saw its port.
std::string libraryPort(const privlan::Devices& devices)
{
    for (const std::string& line : devices.received()) {
        const size_t at = line.find("src=10.77.0.1:");
        if (at != std::string::npos) {
            return line.substr(at + 14, line.find(' ', at) - at - 14);
        }
    }
    return "";
}

TEST(HostileTraffic, SearchesSurviveAFloodAndHandOverOnlyIntactDescriptions)
{
    privlan::Devices devices({"--device", REAL_DEVICES[0], "--device", REAL_DEVICES[1]});
    ASSERT_EQ(search(R"([")" + REAL_DEVICES[0] + R"("])").elements, std::vector<std::string>{realDescription(0)});
    const std::string port = libraryPort(devices);
    ASSERT_FALSE(port.empty());

    privlan::Finished flood;
    std::thread sender([&] {
        flood =
            privlan::run({privlan::requiredEnv("VESTRA_PRIVLAN_DEVICE"), privlan::requiredEnv("VESTRA_HOSTILE_SENDER"),
                          "--target", "10.77.0.1:" + port, "--seconds", "7", "--rate", "4000"});
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // A broadcast search collects on a small stack while each device is also asked directly.
    SyncResult broadcast;
    std::vector<SyncResult> directed(REAL_DEVICES.size());
    {
        std::vector<std::thread> searches;
        searches.emplace_back([&] { smallstack::run([&] { broadcast = search(""); }); });
        for (size_t i = 0; i < REAL_DEVICES.size(); ++i) {
            searches.emplace_back([&, i] { directed[i] = search(R"([")" + REAL_DEVICES[i] + R"("])"); });
        }
        for (std::thread& t : searches) {
            t.join();
        }
    }
    for (size_t i = 0; i < REAL_DEVICES.size(); ++i) {
        EXPECT_EQ(directed[i].elements, std::vector<std::string>{realDescription(i)}) << "directed search " << i;
    }
    ASSERT_EQ(broadcast.code, TK_OK);
    EXPECT_GT(tally(broadcast.elements)[Kind::Intruder], 0) << "the flood never reached the broadcast search";
    EXPECT_EQ(tally(broadcast.elements)[Kind::DeepBody], 0) << "a deep body got into the array";

    // An asynchronous broadcast search gets texts while a directed search runs beside it.
    searchDeviceAsync("", recordAsync);
    EXPECT_EQ(search(R"([")" + REAL_DEVICES[0] + R"("])").elements, std::vector<std::string>{realDescription(0)});
    sender.join();
    ASSERT_EQ(flood.status, 0) << flood.output;

    std::vector<std::string> texts;
    {
        std::lock_guard<std::mutex> lock(asyncMutex);
        texts = asyncTexts;
    }
    std::map<Kind, int> kinds = tally(texts);
    EXPECT_GT(kinds[Kind::Intruder], 0);
    EXPECT_GT(kinds[Kind::DeepBody], 0) << "deep bodies are passed on unchanged to an asynchronous search";
    EXPECT_TRUE(holds(texts, realDescription(1)));
    EXPECT_EQ(std::set<std::string>(texts.begin(), texts.end()).size(), texts.size()) << "a text arrived twice";

    // Every kind of hostile datagram was sent.
    std::istringstream sent(flood.output);
    std::string kind;
    long count = 0;
    int kindsSent = 0;
    while (sent >> kind >> count) {
        EXPECT_GT(count, 0) << kind;
        ++kindsSent;
    }
    EXPECT_EQ(kindsSent, 8) << flood.output;

    // Once the flood is over, both devices are found by each kind of search.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const SyncResult after = search("");
    ASSERT_EQ(after.code, TK_OK);
    tally(after.elements);
    for (size_t i = 0; i < REAL_DEVICES.size(); ++i) {
        EXPECT_TRUE(holds(after.elements, realDescription(i))) << REAL_DEVICES[i];
        EXPECT_EQ(search(R"([")" + REAL_DEVICES[i] + R"("])").elements, std::vector<std::string>{realDescription(i)});
    }
}

// The process's peak resident memory so far, in KiB.
long peakKiB()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    ADD_FAILURE() << "no VmHWM in /proc/self/status";
    return 0;
}

// A peer flooding a broadcast search with distinct valid replies (16 KB bodies,
// four senders) takes the host no more memory than about twice a search's
// bound: the search keeps what fits, drops and counts the rest, and returns.
TEST(HostileTraffic, AFloodOfDistinctRepliesTakesAtMostAboutTwiceTheSearchBound)
{
    constexpr long BOUND_KIB = 64 * 1024;      // a search's memory bound (exports.h)
    constexpr long ALLOWANCE_KIB = 64 * 1024;  // the queue, the receive buffers, the trace
    constexpr int SENDERS = 4;
    constexpr std::size_t BODY_BYTES = 16000;
    searchDeviceShutdown();  // no earlier search (an asynchronous broadcast) takes the flood too
    privlan::Devices devices({"--device", REAL_DEVICES[0]});
    ASSERT_EQ(search(R"([")" + REAL_DEVICES[0] + R"("])").elements, std::vector<std::string>{realDescription(0)});
    const std::string port = libraryPort(devices);
    ASSERT_FALSE(port.empty());

    const long before = peakKiB();
    std::vector<privlan::Finished> floods(SENDERS);
    std::vector<std::thread> senders;
    for (int k = 0; k < SENDERS; ++k) {
        senders.emplace_back([&, k] {
            floods[k] = privlan::run({privlan::requiredEnv("VESTRA_PRIVLAN_DEVICE"),
                                      privlan::requiredEnv("VESTRA_HOSTILE_SENDER"), "--target", "10.77.0.1:" + port,
                                      "--seconds", "2.5", "--rate", "4000", "--flood", std::to_string(BODY_BYTES),
                                      "--first-serial", std::to_string(k * 1000000)});
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    const SearchResult result = searchDevice("");
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const long after = peakKiB();
    const std::string trace = testing::internal::GetCapturedStdout();
    const int code = result.code;
    const std::string data = result.data;
    releaseSearchResult(result.data);
    for (std::thread& sender : senders) {
        sender.join();
    }
    long sent = 0;
    for (const privlan::Finished& flood : floods) {
        ASSERT_EQ(flood.status, 0) << flood.output;
        sent += std::stol(flood.output.substr(flood.output.find(' ') + 1));
    }

    ASSERT_EQ(code, TK_OK) << data.substr(0, 200);
    EXPECT_LT(took.count(), 10.0) << "a search waits 2 seconds, whatever arrives";  // generous: a busy machine
    std::size_t floodElements = 0;
    for (const json& element : json::parse(data)) {
        if (element.contains("flood")) {
            const std::string ip = element["ip"];
            EXPECT_EQ(element.dump().size(), BODY_BYTES + std::string(R"("ip":"",)").size() + ip.size());
            ++floodElements;
        }
    }
    EXPECT_GT(floodElements, 0u);
#ifndef VESTRA_KIT_SANITIZED  // sanitizers keep freed memory in quarantine
    EXPECT_LE(after - before, 2 * BOUND_KIB + ALLOWANCE_KIB)
        << "peak before " << before << " KiB, after " << after << " KiB; " << sent << " replies sent, " << floodElements
        << " in the result";
#endif
    const std::size_t noticeEnd = trace.find(" replies dropped, memory bound reached\r\n");
    const std::size_t noticeStart = trace.rfind("\nsearch: ", noticeEnd);
    const bool noticed = noticeEnd != std::string::npos && noticeStart != std::string::npos;
    EXPECT_TRUE(noticed) << "no notice of the dropped replies; " << sent << " sent";
    const long dropped = noticed ? std::stol(trace.substr(noticeStart + 9, noticeEnd - noticeStart - 9)) : 0;
    EXPECT_GT(dropped, 0);
    std::fprintf(stderr, "peak grew by %ld KiB (%ld sent, %zu in the result, %ld dropped, %.2f s)\n", after - before,
                 sent, floodElements, dropped, took.count());
}

}  // namespace
