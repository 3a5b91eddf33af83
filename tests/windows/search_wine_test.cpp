// Searches through the Windows DLL, run under Wine on the private LAN with two
// host-side addresses (tests/windows/run-search-test starts the devices):
//   10.77.130.1, 10.77.130.2   default bodies, logged to VESTRA_SIM_LOG_PAIR
//   10.77.140.1                a 3000-byte body, logged to VESTRA_SIM_LOG_LARGE
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/expectations.h"
#include "wine_support.h"

namespace {

using nlohmann::json;

const std::set<std::string> HOST_ADDRESSES{"10.77.0.1", "10.77.0.2"};
const std::string PAIR_FIRST = "10.77.130.1";
const std::string PAIR_SECOND = "10.77.130.2";
const std::string LARGE = "10.77.140.1";
constexpr size_t LARGE_BODY_BYTES = 3000;

using support::Outcome;
using support::search;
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
        EXPECT_EQ(field(line, "hex"), support::QUERY_HEX) << line;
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
    return json::parse(support::simulatedDescription(ip, index));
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

support::Recorder broadcastCalls;

TEST_F(WineSearchTest, AsyncBroadcastCallsBackOncePerDevice)
{
    searchDeviceAsync(nullptr, support::recordTo<broadcastCalls>);
    broadcastCalls.waitFor(3);
    // Each device answers both endpoints; the second answers must not call back again.
    std::vector<json> descriptions;
    for (const support::Call& call : broadcastCalls.waitFor(4, std::chrono::seconds(1))) {
        EXPECT_EQ(call.code, TK_OK) << call.data;
        descriptions.push_back(json::parse(call.data));
    }
    std::map<std::string, json> devices = devicesByAddress(descriptions);
    EXPECT_EQ(devices.size(), 3u);
    EXPECT_EQ(devices[PAIR_SECOND], defaultDevice(PAIR_SECOND, 2));
    expectLargeDeviceWhole(devices[LARGE]);
}

// What one search that the host controls received, through its context pointer.
struct Controlled {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<json> descriptions;
    std::vector<VestraSearchEnd> ends;
    std::vector<DWORD> endThreads;

    static void onDevice(void* context, const VestraDevice* device)
    {
        auto* self = static_cast<Controlled*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->descriptions.push_back(json::parse(device->description));
        self->changed.notify_all();
    }
    static void onEnd(void* context, const VestraSearchEnd* end)
    {
        auto* self = static_cast<Controlled*>(context);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->ends.push_back(*end);
        self->endThreads.push_back(GetCurrentThreadId());
        self->changed.notify_all();
    }
    template <typename Done>
    bool waitUntil(Done done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(60), done);
    }
};

VestraSearch* startControlled(const char* request, Controlled& controlled, uint32_t timeoutMs)
{
    VestraSearch* search = vestraSearchNew(request);
    vestraSearchSetTimeout(search, timeoutMs);
    vestraSearchSetRepeats(search, 2, 200);
    vestraSearchSetCallbacks(search, Controlled::onDevice, Controlled::onEnd, &controlled);
    EXPECT_EQ(vestraSearchStart(search), TK_OK);
    return search;
}

TEST_F(WineSearchTest, ControlledBroadcastRepeatsFromEachEndpointAndDeliversEachDeviceOnce)
{
    Controlled controlled;
    VestraSearch* search = startControlled("", controlled, 1000);
    ASSERT_TRUE(controlled.waitUntil([&] { return !controlled.ends.empty(); }));
    vestraSearchFree(search);
    const std::multiset<std::string> ports = queriesTo(pair.fresh(), "255.255.255.255");
    EXPECT_EQ(ports.size(), 2 * HOST_ADDRESSES.size()) << "two queries from each endpoint";
    std::map<std::string, json> devices = devicesByAddress(controlled.descriptions);
    EXPECT_EQ(devices.size(), 3u);
    expectLargeDeviceWhole(devices[LARGE]);
    EXPECT_EQ(controlled.ends[0].reason, VESTRA_END_TIMED_OUT);
    EXPECT_EQ(controlled.ends[0].delivered, 3u);
}

TEST_F(WineSearchTest, CancelCallsTheEndOnItsThreadAndNothingAfterIt)
{
    Controlled found;
    VestraSearch* broadcast = startControlled("", found, 10000);
    ASSERT_TRUE(found.waitUntil([&] { return found.descriptions.size() == 3; }));
    Controlled silent;
    VestraSearch* nobody = startControlled(R"(["10.77.1.1"])", silent, 10000);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(vestraSearchCancel(nobody), TK_OK);
    EXPECT_EQ(vestraSearchCancel(broadcast), TK_OK);
    // Generous: a cancel that waited would wait out the 10 s time-outs.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    for (Controlled* cancelled : {&found, &silent}) {
        std::lock_guard<std::mutex> lock(cancelled->mutex);
        ASSERT_EQ(cancelled->ends.size(), 1u);
        EXPECT_EQ(cancelled->ends[0].reason, VESTRA_END_CANCELLED);
        EXPECT_EQ(cancelled->endThreads[0], GetCurrentThreadId());
    }
    EXPECT_EQ(found.ends[0].delivered, 3u);
    searchDevice("");  // every device answers again meanwhile
    vestraSearchFree(broadcast);
    vestraSearchFree(nobody);
    EXPECT_EQ(found.descriptions.size(), 3u);
    EXPECT_TRUE(silent.descriptions.empty());
}

// Requests that find nothing: malformed ones send nothing, and nobody lives at 10.77.1.1.
std::vector<support::RequestError> requestsThatFindNothing()
{
    std::vector<support::RequestError> requests = support::requestErrors(PAIR_FIRST);
    requests.push_back({R"(["10.77.1.1"])", TK_ERR_TIMEOUT, "No device found in 2 seconds"});
    return requests;
}

class WineRequestErrorTest : public WineSearchTest, public testing::WithParamInterface<support::RequestError> {};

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

INSTANTIATE_TEST_SUITE_P(Wine, WineRequestErrorTest, testing::ValuesIn(requestsThatFindNothing()));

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
            std::fprintf(stderr,
                         "refusing to search: the adapter list holds [ %s], not the private LAN's two addresses\n",
                         list.c_str());
            std::fflush(stderr);
            std::exit(2);
        }
    }
};

const auto* const privateLanAdaptersOnly = testing::AddGlobalTestEnvironment(new PrivateLanAdaptersOnly);
