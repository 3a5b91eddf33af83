// vestra-discover's --interface on a fixed list of interfaces: which one is chosen,
// which devices lie on it, and which targets are refused.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tools/interfaces.h"
#include "../../tools/targets.h"

namespace {

Network network(const std::string& address, int prefix)
{
    return {parseIPv4(address).value(), prefix};
}

// As a Linux host lists them, and one adapter as Windows names it.
const std::vector<Interface> INTERFACES{
    {{"lo"}, {network("127.0.0.1", 8)}},
    {{"eth0"}, {network("192.168.1.20", 24), network("10.5.0.7", 16)}},
    {{"wlan0"}, {}},
    {{"Ethernet 2", "{4D36E972-E325-11CE-BFC1-08002BE10318}"}, {network("172.16.4.2", 20)}},
};

// Every InterfaceError from chooseInterface ends with this text: one line per interface, in the
// order of INTERFACES. A two-name adapter shows both names joined by " / ", and an interface
// without networks says so instead of listing any.
const char* const LISTING = "; the interfaces of this host:\n"
                            "  lo  127.0.0.1/8\n"
                            "  eth0  192.168.1.20/24, 10.5.0.7/16\n"
                            "  wlan0  no IPv4 address\n"
                            "  Ethernet 2 / {4D36E972-E325-11CE-BFC1-08002BE10318}  172.16.4.2/20";

// One chooseInterface case. Exactly one of chosen and error is non-empty, and the test checks that
// the branch taken agrees with which one it is.
struct Choice {
    std::string wanted;
    std::string chosen;  // the first name, or empty when refused
    std::string error;   // the whole message when refused
};

class ChooseInterface : public ::testing::TestWithParam<Choice> {};

TEST_P(ChooseInterface, ByNameOrHeldAddressElseListsTheInterfaces)
{
    const Choice& c = GetParam();
    try {
        const Interface chosen = chooseInterface(INTERFACES, c.wanted);
        EXPECT_EQ(chosen.names.front(), c.chosen);
        EXPECT_TRUE(c.error.empty()) << "accepted";
        for (const Interface& i : INTERFACES) {
            if (i.names == chosen.names) {
                EXPECT_EQ(describe(i), describe(chosen));  // all its networks
            }
        }
    } catch (const InterfaceError& e) {
        // The message is joined to LISTING with nothing between them, so each message in the cases
        // ends right before LISTING's leading "; ".
        EXPECT_EQ(e.what(), c.error + LISTING);
        EXPECT_TRUE(c.chosen.empty()) << "refused";
    }
}

// wlan0 matches by name but has no network, so it gets its own refusal instead of being chosen.
INSTANTIATE_TEST_SUITE_P(Interfaces, ChooseInterface,
                         ::testing::Values(Choice{"eth0", "eth0", ""}, Choice{"10.5.0.7", "eth0", ""},
                                           Choice{"192.168.1.20", "eth0", ""}, Choice{"127.0.0.1", "lo", ""},
                                           Choice{"Ethernet 2", "Ethernet 2", ""},
                                           Choice{"{4D36E972-E325-11CE-BFC1-08002BE10318}", "Ethernet 2", ""},
                                           Choice{"eth9", "", "no interface is named 'eth9'"},
                                           Choice{"ETH0", "", "no interface is named 'ETH0'"},
                                           Choice{"", "", "no interface is named ''"},
                                           // On eth0's network, but not one of its addresses.
                                           Choice{"192.168.1.21", "", "no interface holds the address 192.168.1.21"},
                                           Choice{"wlan0", "", "interface 'wlan0' has no IPv4 address"}));

struct Membership {
    Network network;
    std::string ip;
    bool contained;
};

class NetworkMembership : public ::testing::TestWithParam<Membership> {};

TEST_P(NetworkMembership, ComparesTheAddressUnderThePrefix)
{
    const Membership& m = GetParam();
    // contains() and onInterface on a one-network interface must agree. The name "x" plays no part
    // in the result.
    EXPECT_EQ(m.network.contains(parseIPv4(m.ip).value()), m.contained) << m.network.text() << " " << m.ip;
    EXPECT_EQ(onInterface(Interface{{"x"}, {m.network}}, m.ip), m.contained);
}

INSTANTIATE_TEST_SUITE_P(Interfaces, NetworkMembership,
                         ::testing::Values(Membership{network("192.168.1.20", 24), "192.168.1.0", true},
                                           Membership{network("192.168.1.20", 24), "192.168.1.255", true},
                                           Membership{network("192.168.1.20", 24), "192.168.2.1", false},
                                           Membership{network("192.168.1.20", 24), "192.168.0.255", false},
                                           Membership{network("172.16.4.2", 20), "172.16.15.254", true},
                                           Membership{network("172.16.4.2", 20), "172.16.16.1", false},
                                           Membership{network("10.0.0.1", 32), "10.0.0.1", true},
                                           Membership{network("10.0.0.1", 32), "10.0.0.0", false},
                                           Membership{network("10.0.0.1", 0), "203.0.113.9", true}));

// Devices report "ip" as text; anything not an address is on no interface.
TEST(OnInterface, EitherNetworkCountsAndOnlyAddressesMatch)
{
    // INTERFACES[1] is eth0, and an address on either of its two networks counts.
    const Interface& eth0 = INTERFACES[1];
    for (const char* ip : {"192.168.1.1", "10.5.255.254"}) {
        EXPECT_TRUE(onInterface(eth0, ip)) << ip;
    }
    for (const char* ip : {"10.6.0.1", "127.0.0.1", "172.16.4.2", "", "192.168.1", "192.168.1.1 "}) {
        EXPECT_FALSE(onInterface(eth0, ip)) << ip;
    }
}

struct TargetCheck {
    std::vector<std::string> targets;
    std::string error;  // empty when all lie on eth0
};

class RequireTargetsOn : public ::testing::TestWithParam<TargetCheck> {};

TEST_P(RequireTargetsOn, RefusesTheFirstTargetReachingOutside)
{
    try {
        requireTargetsOn(INTERFACES[1], GetParam().targets);
        EXPECT_EQ(GetParam().error, "") << "accepted";
    } catch (const InterfaceError& e) {
        EXPECT_EQ(e.what(), GetParam().error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Interfaces, RequireTargetsOn,
    ::testing::Values(TargetCheck{{}, ""}, TargetCheck{{"192.168.1.0/24", "10.5.3.1-9", "10.5.0.0/16"}, ""},
                      TargetCheck{{"192.168.1.7", "192.168.2.7", "8.8.8.8"},
                                  "target '192.168.2.7' is outside interface eth0 (192.168.1.20/24, 10.5.0.7/16): "
                                  "no device there would be listed"},
                      // A block partly on the interface names its first address outside.
                      TargetCheck{{"192.168.1.128/23"},
                                  "target '192.168.1.128/23' (192.168.0.1) is outside interface eth0 "
                                  "(192.168.1.20/24, 10.5.0.7/16): no device there would be listed"},
                      TargetCheck{{"10.5.255.250-255", "10.6.0.0-3"},
                                  "target '10.6.0.0-3' (10.6.0.0) is outside interface eth0 "
                                  "(192.168.1.20/24, 10.5.0.7/16): no device there would be listed"}));

}  // namespace
