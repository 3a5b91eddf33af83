// Endpoints that follow the adapters, and queries limited to one adapter, through
// the Windows build under Wine on the two-network private LAN (scripts/privlan
// --networks 2; tests/windows/run-adapter-test starts the devices): adapter vkh
// with 10.77.0.1/16, adapter vkh2 with 10.88.0.1/16.
//   10.77.128.1, 10.77.128.2   behind vkh, logged to VESTRA_SIM_LOG_NET1
//   10.88.128.1, 10.88.128.2   behind vkh2, logged to VESTRA_SIM_LOG_NET2
// Addresses are added and removed on vkh2 between searches by the Linux program
// VESTRA_CHANGE_ADDRESS (tests/windows/change-address), which Wine can start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/expectations.h"
#include "udp/udpsocket.h"
#include "wine_support.h"
#include "support/each_datagram.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
using Addresses = std::set<std::string>;

const std::string FIRST = "10.77.0.1";
const std::string SECOND = "10.88.0.1";
const std::string ADDED = "10.88.0.2";
const Addresses START_ADDRESSES{FIRST, SECOND};
const Addresses NETWORK_1_DEVICES{"10.77.128.1", "10.77.128.2"};
const Addresses NETWORK_2_DEVICES{"10.88.128.1", "10.88.128.2"};

Addresses adapterAddresses()
{
    const std::vector<std::string> seen = wine::adapterAddresses();
    return Addresses(seen.begin(), seen.end());
}

// Adds or removes address/16 on vkh2 and waits until the adapter list shows it.
void changeAddress(const char* change, const std::string& address)
{
    const std::string program = wine::requiredEnv("VESTRA_CHANGE_ADDRESS");
    std::string command = program + " " + change + " " + address + "/16";
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(
        CreateProcessA(program.c_str(), &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process))
        << command;
    // Wine hands back no exit status for a Linux program: the adapter list tells.
    const bool wanted = std::string(change) == "add";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (adapterAddresses().count(address) != wanted && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(adapterAddresses().count(address), size_t(wanted)) << command;
}

struct Search {
    int code = -1;
    Addresses found;
    double seconds = 0;
    std::map<std::string, std::set<std::string>> endpoints;  // local address -> ports, from the send trace
};

Search search()
{
    Search s;
    testing::internal::CaptureStdout();
    const auto start = Clock::now();
    const SearchResult r = searchDevice("");
    s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const std::string trace = testing::internal::GetCapturedStdout();
    s.code = r.code;
    if (r.code == TK_OK) {
        for (const json& device : json::parse(r.data)) {
            s.found.insert(device.at("ip").get<std::string>());
        }
    }
    std::free(const_cast<char*>(r.data));
    // send udp udp 10.77.0.1:50123->255.255.255.255:16601 Len:24
    const std::string prefix = "send udp udp ";
    for (size_t at = trace.find(prefix); at != std::string::npos; at = trace.find(prefix, at + 1)) {
        const size_t address = at + prefix.size();
        const size_t colon = trace.find(':', address);
        const size_t arrow = trace.find("->", colon);
        s.endpoints[trace.substr(address, colon - address)].insert(trace.substr(colon + 1, arrow - colon - 1));
    }
    return s;
}

Addresses localAddresses(const Search& s)
{
    Addresses addresses;
    for (const auto& endpoint : s.endpoints) {
        addresses.insert(endpoint.first);
        EXPECT_EQ(endpoint.second.size(), 1u) << "one endpoint per address: " << endpoint.first;
    }
    return addresses;
}

std::string portOf(const Search& s, const std::string& address)
{
    const auto endpoint = s.endpoints.find(address);
    return endpoint == s.endpoints.end() ? "" : *endpoint->second.begin();
}

// The source ports of the queries a simulator received since last asked. Wine
// sends from the interface's first address whatever address an endpoint is
// bound to, so the endpoints differ by port.
std::multiset<std::string> queryPorts(wine::SimulatorLog& log)
{
    std::multiset<std::string> ports;
    for (const std::string& line : log.fresh()) {
        EXPECT_EQ(wine::field(line, "dst"), "255.255.255.255") << line;
        const std::string source = wine::field(line, "src");
        ports.insert(source.substr(source.find(':') + 1));
    }
    return ports;
}

Addresses unite(Addresses a, const Addresses& b)
{
    a.insert(b.begin(), b.end());
    return a;
}

// Each test starts, and ends, with the two adapters' first addresses only.
class AdapterTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(adapterAddresses(), START_ADDRESSES); }

    void TearDown() override
    {
        if (adapterAddresses().count(ADDED)) {
            changeAddress("del", ADDED);
        }
        if (!adapterAddresses().count(SECOND)) {
            changeAddress("add", SECOND);
        }
    }

    // A search that must find the devices given, in the usual time.
    Search searchFinding(const Addresses& devices)
    {
        const Search s = search();
        EXPECT_EQ(s.code, TK_OK);
        EXPECT_EQ(s.found, devices);
        EXPECT_LT(s.seconds, 6.0);
        return s;
    }

    wine::SimulatorLog network1{"VESTRA_SIM_LOG_NET1"};
    wine::SimulatorLog network2{"VESTRA_SIM_LOG_NET2"};
};

TEST_F(AdapterTest, BothAdaptersAreSearchedAndAnUnchangedSetOpensNoSocket)
{
    const Search first = searchFinding(unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
    EXPECT_EQ(localAddresses(first), START_ADDRESSES);
    EXPECT_EQ(queryPorts(network1), std::multiset<std::string>{portOf(first, FIRST)});
    EXPECT_EQ(queryPorts(network2), std::multiset<std::string>{portOf(first, SECOND)});

    const Search second = searchFinding(unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
    EXPECT_EQ(second.endpoints, first.endpoints);
}

TEST_F(AdapterTest, AnAddressAddedBetweenTwoSearchesIsSearchedByTheSecond)
{
    const Search before = searchFinding(unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
    queryPorts(network2);
    changeAddress("add", ADDED);
    const Search after = searchFinding(unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
    EXPECT_EQ(localAddresses(after), (Addresses{FIRST, SECOND, ADDED}));
    EXPECT_EQ(portOf(after, FIRST), portOf(before, FIRST));
    EXPECT_EQ(portOf(after, SECOND), portOf(before, SECOND));
    EXPECT_EQ(queryPorts(network2), (std::multiset<std::string>{portOf(after, SECOND), portOf(after, ADDED)}));
}

TEST_F(AdapterTest, AnAddressRemovedIsNoLongerUsedAndCausesNoErrorOrStall)
{
    changeAddress("add", ADDED);
    const Search with = searchFinding(unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
    ASSERT_EQ(localAddresses(with), (Addresses{FIRST, SECOND, ADDED}));
    changeAddress("del", ADDED);
    queryPorts(network2);
    const Search without = searchFinding(unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
    EXPECT_EQ(localAddresses(without), START_ADDRESSES);
    EXPECT_EQ(portOf(without, SECOND), portOf(with, SECOND));
    EXPECT_EQ(queryPorts(network2), std::multiset<std::string>{portOf(without, SECOND)});
}

// The second adapter loses its only address, so its network drops out of the
// search, and comes back with it.
TEST_F(AdapterTest, ANetworkWhoseAddressGoesAndComesBackIsSearchedAgain)
{
    const Search before = searchFinding(unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
    changeAddress("del", SECOND);
    queryPorts(network1);
    queryPorts(network2);
    const Search gone = searchFinding(NETWORK_1_DEVICES);
    EXPECT_EQ(localAddresses(gone), Addresses{FIRST});
    EXPECT_EQ(queryPorts(network1), std::multiset<std::string>{portOf(before, FIRST)});
    EXPECT_TRUE(queryPorts(network2).empty());

    changeAddress("add", SECOND);
    const Search back = searchFinding(unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
    EXPECT_EQ(localAddresses(back), START_ADDRESSES);
    EXPECT_EQ(queryPorts(network2), std::multiset<std::string>{portOf(back, SECOND)});
}

// An adapter as GetAdaptersInfo lists it, which is where the endpoints come from.
struct ListedAdapter {
    std::string adapterName;  // the GUID text
    InterfaceIndex index = ANY_INTERFACE;
};

ListedAdapter listedAdapterHolding(const std::string& address)
{
    std::vector<uint8_t> list = wine::adapterList();
    for (IP_ADAPTER_INFO* adapter = wine::firstAdapter(list); adapter; adapter = adapter->Next) {
        for (IP_ADDR_STRING* a = &adapter->IpAddressList; a; a = a->Next) {
            if (a->IpAddress.String == address) {
                return {adapter->AdapterName, InterfaceIndex(adapter->Index)};
            }
        }
    }
    ADD_FAILURE() << "no adapter holds " << address;
    return {};
}

// Wine names an adapter after its Linux interface.
TEST_F(AdapterTest, AnAdapterIsFoundByFriendlyNameAdapterNameOrAddress)
{
    UdpSocket transport;
    const ListedAdapter vkh = listedAdapterHolding(FIRST);
    const ListedAdapter vkh2 = listedAdapterHolding(SECOND);
    ASSERT_NE(vkh.index, vkh2.index);
    struct Case {
        std::string nameOrAddress;
        std::optional<InterfaceIndex> found;
    };
    for (const Case& c : {Case{"vkh", vkh.index}, Case{vkh.adapterName, vkh.index}, Case{FIRST, vkh.index},
                          Case{"vkh2", vkh2.index}, Case{vkh2.adapterName, vkh2.index}, Case{SECOND, vkh2.index},
                          Case{"lo", std::nullopt}, Case{"127.0.0.1", std::nullopt},  // no endpoint there
                          Case{"VKH", std::nullopt}, Case{"no-such-adapter", std::nullopt},
                          Case{"10.88.0.254", std::nullopt}, Case{"", std::nullopt}}) {
        EXPECT_EQ(transport.findInterface(c.nameOrAddress), c.found) << c.nameOrAddress;
    }
}

using Reply = std::pair<std::string, InterfaceIndex>;  // sender, arrival adapter

// The transport's replies: each sender and the adapter it arrived on.
class Replies {
public:
    void add(std::string sender, InterfaceIndex arrival)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.emplace(std::move(sender), arrival);
        m_changed.notify_all();
    }
    // The replies once count have come and a moment passed for any more, or all
    // that came within a minute; cleared for the next query.
    std::multiset<Reply> take(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_replies.size() >= count; });
        m_changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return m_replies.size() > count; });
        return std::exchange(m_replies, {});
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::multiset<Reply> m_replies;
};

class ViaTest : public AdapterTest {
protected:
    void SetUp() override
    {
        AdapterTest::SetUp();
        transport.onReceive(eachDatagram([this](std::vector<uint8_t>, std::string sender, InterfaceIndex arrival) {
            replies.add(std::move(sender), arrival);
        }));
    }

    struct Outcome {
        std::multiset<Reply> replies;
        std::multiset<std::string> network1Ports;  // the source ports of the queries each network received
        std::multiset<std::string> network2Ports;
    };

    // Broadcasts a query through via and waits for replies from the devices given.
    Outcome broadcastThrough(InterfaceIndex via, EnumUdpInitState sent, const Addresses& answering)
    {
        EXPECT_EQ(transport.sendData("255.255.255.255", 16601, support::QUERY_BYTES, via), sent) << via;
        Outcome outcome;
        outcome.replies = replies.take(answering.size());  // the simulators log each query before they answer
        outcome.network1Ports = queryPorts(network1);
        outcome.network2Ports = queryPorts(network2);
        return outcome;
    }

    static std::multiset<Reply> repliesOf(const Addresses& devices, InterfaceIndex arrival)
    {
        std::multiset<Reply> expected;
        for (const std::string& device : devices) {
            expected.emplace(device, arrival);
        }
        return expected;
    }

    const InterfaceIndex vkh = listedAdapterHolding(FIRST).index;
    const InterfaceIndex vkh2 = listedAdapterHolding(SECOND).index;
    Replies replies;
    UdpSocket transport;
};

// Each query leaves through the one endpoint on via's adapter, and the replies
// say they arrived on it; without via, through both.
TEST_F(ViaTest, AQueryLeavesOnlyThroughItsAdaptersEndpointAndRepliesCarryItsIndex)
{
    const Outcome second = broadcastThrough(vkh2, normal, NETWORK_2_DEVICES);
    EXPECT_EQ(second.replies, repliesOf(NETWORK_2_DEVICES, vkh2));
    EXPECT_TRUE(second.network1Ports.empty());
    EXPECT_EQ(second.network2Ports.size(), 1u);

    const Outcome first = broadcastThrough(vkh, normal, NETWORK_1_DEVICES);
    EXPECT_EQ(first.replies, repliesOf(NETWORK_1_DEVICES, vkh));
    EXPECT_EQ(first.network1Ports.size(), 1u);
    EXPECT_TRUE(first.network2Ports.empty());

    const Outcome both = broadcastThrough(ANY_INTERFACE, normal, unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
    std::multiset<Reply> all = repliesOf(NETWORK_1_DEVICES, vkh);
    all.merge(repliesOf(NETWORK_2_DEVICES, vkh2));
    EXPECT_EQ(both.replies, all);
    EXPECT_EQ(both.network1Ports, first.network1Ports);  // the same endpoint each time
    EXPECT_EQ(both.network2Ports, second.network2Ports);
}

// An adapter that lost its address since it was found has no endpoint left:
// nothing leaves, anywhere, and the send says so; the other adapter still works.
TEST_F(ViaTest, AQueryThroughAnAdapterThatLostItsAddressSendsNothing)
{
    changeAddress("del", SECOND);
    transport.followAddressChanges();
    const Outcome gone = broadcastThrough(vkh2, error, {});
    EXPECT_TRUE(gone.replies.empty());
    EXPECT_TRUE(gone.network1Ports.empty());
    EXPECT_TRUE(gone.network2Ports.empty());

    const Outcome other = broadcastThrough(vkh, normal, NETWORK_1_DEVICES);
    EXPECT_EQ(other.replies, repliesOf(NETWORK_1_DEVICES, vkh));
    EXPECT_EQ(other.network1Ports.size(), 1u);
}

// What a search that hosts control, limited to one adapter, found.
Addresses foundThrough(const char* adapter)
{
    VestraSearch* search = vestraSearchNew("");
    EXPECT_EQ(vestraSearchSetInterface(search, adapter), TK_OK);
    vestraSearchSetTimeout(search, 800);
    vestraSearchSetRepeats(search, 1, 100);
    const SearchResult result = vestraSearchRun(search);
    vestraSearchFree(search);
    Addresses found;
    if (result.code == TK_OK) {
        for (const json& device : json::parse(result.data)) {
            found.insert(device.at("ip").get<std::string>());
        }
    }
    releaseSearchResult(result.data);
    return found;
}

TEST_F(AdapterTest, AControlledSearchOnOneAdapterQueriesAndFindsOnlyItsNetwork)
{
    EXPECT_EQ(foundThrough("vkh2"), NETWORK_2_DEVICES);
    EXPECT_TRUE(network1.fresh().empty());
    EXPECT_EQ(network2.fresh().size(), 1u);

    EXPECT_EQ(foundThrough(FIRST.c_str()), NETWORK_1_DEVICES);
    EXPECT_EQ(network1.fresh().size(), 1u);
    EXPECT_TRUE(network2.fresh().empty());

    EXPECT_EQ(foundThrough(nullptr), unite(NETWORK_1_DEVICES, NETWORK_2_DEVICES));
}

}  // namespace

// Wine asks its own server for sockets and adapters. A server started outside the
// private LAN would answer with the host's network: stop before anything is sent.
class TwoNetworkAdaptersOnly : public testing::Environment {
public:
    void SetUp() override
    {
        const std::vector<std::string> seen = wine::adapterAddresses();
        if (Addresses(seen.begin(), seen.end()) != START_ADDRESSES || seen.size() != START_ADDRESSES.size()) {
            std::string list;
            for (const std::string& a : seen) {
                list += a + " ";
            }
            std::fprintf(stderr, "refusing to search: the adapter list holds [ %s], not the two networks' addresses\n",
                         list.c_str());
            std::fflush(stderr);
            std::exit(2);
        }
    }
};

const auto* const twoNetworkAdaptersOnly = testing::AddGlobalTestEnvironment(new TwoNetworkAdaptersOnly);
