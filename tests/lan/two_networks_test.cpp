// Searches from a host on two networks (scripts/privlan --networks 2 --host-addr
// 10.77.0.2/16): vkh holds 10.77.0.1/16, 10.77.0.2/16 and the default route, vkh2
// holds 10.88.0.1/16, and each leads to a device namespace of its own with
// simulated devices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/expectations.h"
#include "support/privlan.h"

namespace {

using nlohmann::json;
using privlan::Devices;

// One simulated network: its number selects the simulator's device namespace, hostAddress is the
// source address every query on it must carry, and devices are the addresses the simulator answers
// for.
struct Network {
    int number;
    std::string hostAddress;
    std::vector<std::string> devices;
};

const std::vector<Network> NETWORKS{{1, "10.77.0.1", {"10.77.128.1", "10.77.128.2", "10.77.128.3"}},
                                    {2, "10.88.0.1", {"10.88.128.1", "10.88.128.2", "10.88.128.3"}}};

std::string field(const std::string& line, const std::string& name)
{
    const size_t start = line.find(name + "=");
    if (start == std::string::npos) {
        return "";
    }
    const size_t value = start + name.size() + 1;
    return line.substr(value, line.find(' ', value) - value);
}

// One simulator per network, playing that network's devices; reads its log from
// where the previous call stopped.
class NetworkDevices {
public:
    // m_network is a reference, so the Network must outlive this object; here it always refers to
    // an element of NETWORKS, which lives for the whole run.
    explicit NetworkDevices(const Network& network) : m_network(network), m_devices(args(network), network.number) {}

    // The queries received since the last call; each must be the exact query
    // from this network's host address.
    std::vector<std::string> freshQueries()
    {
        const std::vector<std::string> all = m_devices.received();
        std::vector<std::string> destinations;
        // m_seen counts the log entries already checked, so each call returns only queries from
        // the searches since the previous call: after one search m_seen is 1, and a second
        // search's query is returned alone.
        for (size_t i = m_seen; i < all.size(); ++i) {
            EXPECT_EQ(field(all[i], "hex"), support::QUERY_HEX) << all[i];
            EXPECT_EQ(field(all[i], "src").substr(0, m_network.hostAddress.size() + 1), m_network.hostAddress + ":")
                << all[i];
            destinations.push_back(field(all[i], "dst"));
        }
        m_seen = all.size();
        return destinations;
    }

private:
    static std::vector<std::string> args(const Network& network)
    {
        std::vector<std::string> a;
        for (const std::string& device : network.devices) {
            a.insert(a.end(), {"--device", device});
        }
        return a;
    }

    const Network& m_network;
    Devices m_devices;
    size_t m_seen = 0;
};

class TwoNetworksTest : public testing::Test {
protected:
    void SetUp() override
    {
        // Only requires the second namespace's variable to exist; its value is discarded.
        privlan::requiredEnv("VESTRA_DEVICE_NETNS_2");
        for (const Network& network : NETWORKS) {
            devices.push_back(std::make_unique<NetworkDevices>(network));
        }
    }

    // Kept in NETWORKS order, so devices[n] is the simulator for NETWORKS[n].
    std::vector<std::unique_ptr<NetworkDevices>> devices;
};

// The found devices' addresses, each of which must appear once.
std::set<std::string> foundAddresses(const std::string& request)
{
    const support::Outcome r = support::search(request);
    const std::string& data = r.data;
    EXPECT_EQ(r.code, TK_OK) << data;
    std::set<std::string> addresses;
    // On a failed search no JSON is parsed and the set stays empty, so the caller's comparison
    // fails as well.
    if (r.code == TK_OK) {
        for (const json& device : json::parse(data)) {
            // insert's second member is false for an address already present, so a device reported
            // twice fails here.
            EXPECT_TRUE(addresses.insert(device.at("ip").get<std::string>()).second) << data;
        }
    }
    return addresses;
}

std::set<std::string> allDevices()
{
    std::set<std::string> all;
    for (const Network& network : NETWORKS) {
        all.insert(network.devices.begin(), network.devices.end());
    }
    return all;
}

TEST_F(TwoNetworksTest, BroadcastFindsEveryDeviceOfBothNetworksWithOneQueryToEachPerSearch)
{
    // A second search checks that each search sends exactly one broadcast per network, not just
    // the first; freshQueries sees only the queries since its last call.
    for (int search = 1; search <= 2; ++search) {
        EXPECT_EQ(foundAddresses(""), allDevices()) << "search " << search;
        for (size_t n = 0; n < NETWORKS.size(); ++n) {
            EXPECT_EQ(devices[n]->freshQueries(), std::vector<std::string>{"255.255.255.255"})
                << "network " << NETWORKS[n].number << ", search " << search;
        }
    }
}

TEST_F(TwoNetworksTest, DirectedSearchReachesADeviceOnEachNetwork)
{
    EXPECT_EQ(foundAddresses(R"(["10.77.128.2","10.88.128.3"])"),
              (std::set<std::string>{"10.77.128.2", "10.88.128.3"}));
    // Each directed query must reach only the simulator of its own network.
    EXPECT_EQ(devices[0]->freshQueries(), std::vector<std::string>{"10.77.128.2"});
    EXPECT_EQ(devices[1]->freshQueries(), std::vector<std::string>{"10.88.128.3"});
}

// The demonstration program without any capability: choosing the interface of a
// datagram needs no privilege. Its trace shows one line per datagram, in the
// usual format, all from the one socket.
TEST_F(TwoNetworksTest, BroadcastNeedsNoPrivilegeAndTracesEachDatagram)
{
    const std::vector<std::string> unprivileged{"setpriv", "--inh-caps=-all", "--ambient-caps=-all",
                                                "--bounding-set=-all", "--"};
    // setpriv clears the inheritable, ambient and bounding capability sets before the command
    // runs; the grep below confirms the effective set is zero.
    auto withoutCapabilities = [&](std::vector<std::string> command) {
        command.insert(command.begin(), unprivileged.begin(), unprivileged.end());
        return privlan::run(command);
    };
    const privlan::Finished capabilities = withoutCapabilities({"grep", "^CapEff:", "/proc/self/status"});
    ASSERT_EQ(capabilities.output, "CapEff:\t0000000000000000\n");

    const privlan::Finished demo = withoutCapabilities({privlan::requiredEnv("VESTRA_DEMO")});
    EXPECT_EQ(demo.status, 0) << demo.output;
    std::vector<std::string> sendLines;
    size_t resultAt = std::string::npos;
    for (size_t start = 0, end; start < demo.output.size(); start = end + 1) {
        end = demo.output.find('\n', start);
        const std::string line = demo.output.substr(start, end - start);
        if (line.rfind("send udp ", 0) == 0) {
            sendLines.push_back(line);
        } else if (line.rfind("code:0  data:", 0) == 0) {
            resultAt = start;
        }
    }
    ASSERT_EQ(sendLines.size(), 2u) << demo.output;
    // Both broadcasts leave from the same socket, so their lines match exactly, port included.
    EXPECT_EQ(sendLines[0], sendLines[1]);
    EXPECT_EQ(sendLines[0].rfind("send udp udp 0.0.0.0:", 0), 0u) << sendLines[0];
    EXPECT_EQ(sendLines[0].substr(sendLines[0].find("->")), "->255.255.255.255:16601 Len:24\r");
    ASSERT_NE(resultAt, std::string::npos) << demo.output;
    std::set<std::string> found;
    for (const json& device :
         json::parse(demo.output.substr(resultAt + 13, demo.output.find('\n', resultAt) - resultAt - 13))) {
        found.insert(device.at("ip").get<std::string>());
    }
    EXPECT_EQ(found, allDevices());
    for (size_t n = 0; n < NETWORKS.size(); ++n) {
        // Running the demonstration also sent exactly one broadcast into each network.
        EXPECT_EQ(devices[n]->freshQueries(), std::vector<std::string>{"255.255.255.255"}) << "network " << n + 1;
    }
}

}  // namespace
