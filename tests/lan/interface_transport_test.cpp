// The transport limited to one interface, on a host with two networks
// (scripts/privlan --networks 2 --host-addr 10.77.0.2/16): vkh holds 10.77.0.1/16
// and 10.77.0.2/16, vkh2 holds 10.88.0.1/16, and each leads to a device namespace
// of its own with simulated devices.
#include <gtest/gtest.h>

#include <net/if.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/expectations.h"
#include "support/privlan.h"
#include "udp/udpsocket.h"
#include "support/each_datagram.h"

namespace {

using Reply = std::pair<std::string, InterfaceIndex>;  // sender, arrival interface

constexpr uint16_t DEVICE_PORT = 16601;

InterfaceIndex indexOf(const std::string& name)
{
    const unsigned index = if_nametoindex(name.c_str());
    EXPECT_NE(index, 0u) << name;
    return index;
}

struct Network {
    std::string interfaceName;
    std::vector<std::string> devices;
};

const std::vector<Network> NETWORKS{{"vkh", {"10.77.128.1", "10.77.128.2"}},
                                    {"vkh2", {"10.88.128.1", "10.88.128.2", "10.88.128.3"}}};

std::vector<std::string> deviceArgs(const Network& network)
{
    std::vector<std::string> args;
    for (const std::string& device : network.devices) {
        args.insert(args.end(), {"--device", device});
    }
    return args;
}

// What reaches the transport's callback: each datagram's sender and arrival interface.
class Replies {
public:
    void add(std::string sender, InterfaceIndex arrival)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_replies.emplace_back(std::move(sender), arrival);
        m_changed.notify_all();
    }
    // The replies once count have come and a moment passed for any more, or
    // all that came within a minute; cleared for the next query.
    std::multiset<Reply> take(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::seconds(60), [&] { return m_replies.size() >= count; });
        m_changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return m_replies.size() > count; });
        std::multiset<Reply> replies(m_replies.begin(), m_replies.end());
        m_replies.clear();
        return replies;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Reply> m_replies;
};

class InterfaceTransportTest : public testing::Test {
protected:
    void SetUp() override
    {
        privlan::requiredEnv("VESTRA_DEVICE_NETNS_2");
        for (size_t n = 0; n < NETWORKS.size(); ++n) {
            devices.push_back(std::make_unique<privlan::Devices>(deviceArgs(NETWORKS[n]), int(n) + 1));
        }
        transport.onReceive(eachDatagram([this](std::vector<uint8_t>, std::string sender, InterfaceIndex arrival) {
            replies.add(std::move(sender), arrival);
        }));
    }

    // How many queries each network's devices received since last asked.
    std::vector<size_t> freshQueries()
    {
        std::vector<size_t> counts;
        for (size_t n = 0; n < devices.size(); ++n) {
            const size_t all = devices[n]->received().size();
            counts.push_back(all - seen[n]);
            seen[n] = all;
        }
        return counts;
    }

    std::vector<std::unique_ptr<privlan::Devices>> devices;
    std::map<size_t, size_t> seen;
    Replies replies;
    UdpSocket transport;
};

TEST_F(InterfaceTransportTest, FindsAnInterfaceByNameOrHeldAddress)
{
    struct Case {
        std::string nameOrAddress;
        std::string interfaceName;  // empty: none
    };
    for (const Case& c : {Case{"vkh", "vkh"}, Case{"vkh2", "vkh2"}, Case{"lo", "lo"}, Case{"10.77.0.1", "vkh"},
                          Case{"10.77.0.2", "vkh"}, Case{"10.88.0.1", "vkh2"}, Case{"010.088.000.001", "vkh2"},
                          Case{"10.88.0.254", ""},  // the device side's end: not held here
                          Case{"10.88.0.0", ""}, Case{"vkd", ""}, Case{"VKH", ""}, Case{"", ""}}) {
        const std::optional<InterfaceIndex> found = transport.findInterface(c.nameOrAddress);
        if (c.interfaceName.empty()) {
            EXPECT_FALSE(found) << c.nameOrAddress;
        } else {
            EXPECT_EQ(found, std::optional<InterfaceIndex>(indexOf(c.interfaceName))) << c.nameOrAddress;
        }
    }
}

// A broadcast limited to one interface reaches only its network, and each reply
// comes with the interface it arrived on.
TEST_F(InterfaceTransportTest, BroadcastThroughOneInterfaceReachesOnlyItsNetwork)
{
    struct Case {
        std::string via;  // empty: any interface
        std::set<size_t> reached;
    };
    for (const Case& c : {Case{"vkh2", {1}}, Case{"vkh", {0}}, Case{"", {0, 1}}}) {
        const InterfaceIndex via = c.via.empty() ? ANY_INTERFACE : indexOf(c.via);
        std::multiset<Reply> expected;
        std::vector<size_t> queries(NETWORKS.size(), 0);
        for (const size_t n : c.reached) {
            queries[n] = 1;
            for (const std::string& device : NETWORKS[n].devices) {
                expected.emplace(device, indexOf(NETWORKS[n].interfaceName));
            }
        }
        EXPECT_EQ(transport.sendData("255.255.255.255", DEVICE_PORT, support::QUERY_BYTES, via), normal) << c.via;
        EXPECT_EQ(replies.take(expected.size()), expected) << "via " << c.via;
        EXPECT_EQ(freshQueries(), queries) << "via " << c.via;
    }
}

// From the searching thread, too: a directed query through the interface of its network.
TEST_F(InterfaceTransportTest, DirectedQueryThroughItsNetworksInterface)
{
    const InterfaceIndex vkh2 = indexOf("vkh2");
    const auto sent = [&] {
        return transport.trySendData("10.88.128.3", DEVICE_PORT, support::QUERY_BYTES, vkh2) ||
               transport.sendData("10.88.128.3", DEVICE_PORT, support::QUERY_BYTES, vkh2) == normal;
    };
    EXPECT_TRUE(sent());
    EXPECT_EQ(replies.take(1), (std::multiset<Reply>{{"10.88.128.3", vkh2}}));
    EXPECT_EQ(freshQueries(), (std::vector<size_t>{0, 1}));
}

// Nothing could be sent through an interface that is down or has no IPv4
// address: neither is found. A veth pair made for the test, gone with it.
TEST_F(InterfaceTransportTest, AnInterfaceThatIsDownOrHasNoAddressIsNotFound)
{
    const auto ip = [](const std::vector<std::string>& args) {
        std::vector<std::string> command{"ip"};
        command.insert(command.end(), args.begin(), args.end());
        const privlan::Finished done = privlan::run(command);
        ASSERT_EQ(done.status, 0) << done.output;
    };
    ip({"link", "add", "vkx0", "type", "veth", "peer", "name", "vkx1"});
    struct Step {
        std::vector<std::string> change;
        bool found;
    };
    for (const Step& step :
         {Step{{}, false},                                              // down, no address
          Step{{"addr", "add", "10.99.0.1/24", "dev", "vkx0"}, false},  // down
          Step{{"link", "set", "vkx0", "up"}, true}, Step{{"addr", "del", "10.99.0.1/24", "dev", "vkx0"}, false}}) {
        if (!step.change.empty()) {
            ip(step.change);
        }
        const std::optional<InterfaceIndex> wanted =
            step.found ? std::optional<InterfaceIndex>(indexOf("vkx0")) : std::nullopt;
        for (const char* nameOrAddress : {"vkx0", "10.99.0.1"}) {
            EXPECT_EQ(transport.findInterface(nameOrAddress), wanted)
                << nameOrAddress << " after " << testing::PrintToString(step.change);
        }
    }
    ip({"link", "del", "vkx0"});
}

}  // namespace
