// Searches through the Windows DLL, run under Wine on the private LAN with two
// host-side addresses (tests/windows/run-search-test starts the devices):
//   10.77.130.1, 10.77.130.2   default bodies, logged to VESTRA_SIM_LOG_PAIR
//   10.77.140.1                a 3000-byte body, logged to VESTRA_SIM_LOG_LARGE
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "wine_support.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

const std::set<std::string> HOST_ADDRESSES{"10.77.0.1", "10.77.0.2"};
const std::string QUERY_HEX = "5849524bffffffff55888100000000000000000000009800";
const std::string PAIR_FIRST = "10.77.130.1";
const std::string PAIR_SECOND = "10.77.130.2";
const std::string LARGE = "10.77.140.1";
constexpr size_t LARGE_BODY_BYTES = 3000;

using wine::adapterAddresses;
using wine::field;
using wine::SimulatorLog;

// Each line must be the exact query to destination; returns the source ports.
// Wine binds a socket asked for one local address to that address's interface
// instead (to receive broadcasts as Windows does), so on the wire every query
// carries the interface's first address: the endpoints differ by port.
std::multiset<std::string> queriesTo(const std::vector<std::string>& lines, const std::string& destination)
{
    std::multiset<std::string> ports;
    for (const std::string& line : lines) {
        EXPECT_EQ(field(line, "dst"), destination) << line;
        EXPECT_EQ(field(line, "valid"), "1") << line;
        EXPECT_EQ(field(line, "hex"), QUERY_HEX) << line;
        const std::string source = field(line, "src");
        ports.insert(source.substr(source.find(':') + 1));
    }
    return ports;
}

// The same query from each of the two endpoints: two distinct source ports.
void expectOnceFromEachEndpoint(const std::multiset<std::string>& ports)
{
    EXPECT_EQ(ports.size(), HOST_ADDRESSES.size());
    EXPECT_EQ(std::set<std::string>(ports.begin(), ports.end()).size(), HOST_ADDRESSES.size());
}

struct Outcome {
    int code;
    std::string data;
    double seconds;
};

Outcome search(const char* request)
{
    const auto start = Clock::now();
    const SearchResult r = searchDevice(request);
    Outcome outcome{r.code, r.data, std::chrono::duration<double>(Clock::now() - start).count()};
    std::free(const_cast<char*>(r.data));
    return outcome;
}

// The found devices by address; every device must appear once.
std::map<std::string, json> devicesByAddress(const std::vector<json>& descriptions)
{
    std::map<std::string, json> devices;
    for (const json& d : descriptions) {
        EXPECT_TRUE(devices.emplace(d.at("ip").get<std::string>(), d).second) << "twice: " << d.dump();
    }
    return devices;
}

std::vector<json> arrayOf(const Outcome& outcome)
{
    EXPECT_EQ(outcome.code, TK_OK) << outcome.data;
    const json array = json::parse(outcome.data);
    return std::vector<json>(array.begin(), array.end());
}

// The description a simulated device with a default body gives.
json defaultDevice(const std::string& ip, int index)
{
    return json{{"ip", ip}, {"model", "VK-SIM"}, {"name", "sim-" + std::to_string(index)}};
}

void expectLargeDeviceWhole(const json& device)
{
    json body = device;
    body.erase("ip");
    EXPECT_EQ(body.dump().size(), LARGE_BODY_BYTES);
    EXPECT_EQ(body.at("name"), "sim-1");
}

class WineSearchTest : public testing::Test {
protected:
    SimulatorLog pair{"VESTRA_SIM_LOG_PAIR"};
    SimulatorLog large{"VESTRA_SIM_LOG_LARGE"};
};

TEST_F(WineSearchTest, DirectedQueryLeavesOnceFromEachLocalAddress)
{
    const Outcome outcome = search(R"(["10.77.130.1"])");
    expectOnceFromEachEndpoint(queriesTo(pair.fresh(), PAIR_FIRST));
    EXPECT_TRUE(large.fresh().empty());
    EXPECT_EQ(arrayOf(outcome), std::vector<json>{defaultDevice(PAIR_FIRST, 1)});
}

TEST_F(WineSearchTest, BroadcastFindsEachDeviceOnceThoughEachAnswersTwice)
{
    const Outcome outcome = search("");
    // A simulator logs a broadcast once, however many devices it plays.
    expectOnceFromEachEndpoint(queriesTo(pair.fresh(), "255.255.255.255"));
    expectOnceFromEachEndpoint(queriesTo(large.fresh(), "255.255.255.255"));
    std::map<std::string, json> devices = devicesByAddress(arrayOf(outcome));
    ASSERT_EQ(devices.size(), 3u) << outcome.data;
    EXPECT_EQ(devices[PAIR_FIRST], defaultDevice(PAIR_FIRST, 1));
    EXPECT_EQ(devices[PAIR_SECOND], defaultDevice(PAIR_SECOND, 2));
    expectLargeDeviceWhole(devices[LARGE]);
}

// Async callbacks are plain function pointers, so the recorder is global.
struct Recording {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::pair<uint16_t, std::string>> calls;
} g_recording;

void record(uint16_t code, const char* data)
{
    std::lock_guard<std::mutex> lock(g_recording.mutex);
    g_recording.calls.emplace_back(code, data);
    g_recording.arrived.notify_all();
}

TEST_F(WineSearchTest, AsyncBroadcastCallsBackOncePerDevice)
{
    searchDeviceAsync(nullptr, record);
    std::unique_lock<std::mutex> lock(g_recording.mutex);
    g_recording.arrived.wait_for(lock, std::chrono::seconds(10), [] { return g_recording.calls.size() >= 3; });
    // Each device answers both endpoints; the second answers must not call back again.
    g_recording.arrived.wait_for(lock, std::chrono::seconds(1), [] { return g_recording.calls.size() > 3; });
    std::vector<json> descriptions;
    for (const auto& call : g_recording.calls) {
        EXPECT_EQ(call.first, TK_OK) << call.second;
        descriptions.push_back(json::parse(call.second));
    }
    lock.unlock();
    std::map<std::string, json> devices = devicesByAddress(descriptions);
    EXPECT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[PAIR_SECOND], defaultDevice(PAIR_SECOND, 2));
    expectLargeDeviceWhole(devices[LARGE]);
}

// Requests that find nothing: malformed ones send nothing, and nobody lives at 10.77.1.1.
struct ErrorCase {
    const char* request;
    int code;
    const char* text;
};

class WineRequestErrorTest : public WineSearchTest, public testing::WithParamInterface<ErrorCase> {};

TEST_P(WineRequestErrorTest, ReportedAfterTheWaitWithoutQueryingTheDevices)
{
    const Outcome outcome = search(GetParam().request);
    EXPECT_EQ(outcome.code, GetParam().code);
    EXPECT_EQ(outcome.data, GetParam().text);
    EXPECT_GE(outcome.seconds, 1.9);
    EXPECT_LT(outcome.seconds, 10.0);
    EXPECT_TRUE(pair.fresh().empty());
    EXPECT_TRUE(large.fresh().empty());
}

INSTANTIATE_TEST_SUITE_P(Wine, WineRequestErrorTest,
                         testing::Values(ErrorCase{R"(["10.77.130.1","10.77.130"])", TK_ERR_INVALID_PARAM, "IP format error"},
                                         ErrorCase{R"(["10.77.130.1")", TK_ERR_JSON_EXCEPTION, "JSON parse error"},
                                         ErrorCase{R"(["10.77.1.1"])", TK_ERR_TIMEOUT, "No device found in 2 seconds"}));

}  // namespace

// Wine asks its own server for sockets and adapters. A server started outside the
// private LAN would answer with the host's network: stop before anything is sent.
class PrivateLanAdaptersOnly : public testing::Environment {
public:
    void SetUp() override
    {
        const std::vector<std::string> seen = adapterAddresses();
        const std::set<std::string> distinct(seen.begin(), seen.end());
        if (distinct != HOST_ADDRESSES || seen.size() != HOST_ADDRESSES.size()) {
            std::string list;
            for (const std::string& a : seen) {
                list += a + " ";
            }
            std::fprintf(stderr, "refusing to search: the adapter list holds [ %s], not the private LAN's two addresses\n",
                         list.c_str());
            std::fflush(stderr);
            std::exit(2);
        }
    }
};

const auto* const privateLanAdaptersOnly = testing::AddGlobalTestEnvironment(new PrivateLanAdaptersOnly);
