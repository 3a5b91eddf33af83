// vestra-discover --interface on a host with two networks (scripts/privlan
// --networks 2): vkh holds 10.77.0.1/16, vkh2 10.88.0.1/16, with devices on each.
#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/privlan.h"
#include "support/text.h"

namespace {

using nlohmann::json;
using privlan::Devices;

// Runs the discover tool through cli::discover with simulated devices on both networks and checks
// its --interface option. BothNetworks starts the devices for one test, listed reads the addresses
// back from whichever output format was asked for, and each parameterized case pairs the arguments
// with the expected addresses and the number of broadcasts each network's devices must have
// received. Refusals must exit 2 and leave both networks without a single query.
const std::vector<std::string> FIRST{"10.77.128.1", "10.77.128.2"};
const std::vector<std::string> SECOND{"10.88.128.1", "10.88.128.2", "10.88.128.3"};

// Simulated devices on both networks for the life of a test.
class BothNetworks {
public:
    // Each address list becomes one simulator; first and second are built in the order they are
    // declared.
    BothNetworks() : first(args(FIRST), 1), second(args(SECOND), 2) {}

    Devices first;
    Devices second;

private:
    static std::vector<std::string> args(const std::vector<std::string>& addresses)
    {
        std::vector<std::string> a;
        for (const std::string& address : addresses) {
            a.insert(a.end(), {"--device", address});
        }
        return a;
    }
};

// The addresses the tool listed, in order, read back from any of its formats.
std::vector<std::string> listed(const std::string& format, const std::string& out)
{
    std::vector<std::string> ips;
    if (format == "--json") {
        // JSON output is returned in the tool's own order, so the expected lists must match it
        // exactly rather than as a set.
        for (const json& device : json::parse(out)) {
            ips.push_back(device.at("ip"));
        }
        return ips;
    }
    const std::vector<std::string> lines = support::linesOf(out);
    for (size_t i = format == "--stream" ? 0 : 1; i < lines.size(); ++i) {
        ips.push_back(format == "--stream" ? json::parse(lines[i]).at("ip").get<std::string>()
                                           : support::words(lines[i]).at(0));
    }
    std::sort(ips.begin(), ips.end());  // a stream prints them as they arrive
    return ips;
}

struct Listing {
    std::vector<std::string> args;
    std::string format;  // --json, --stream or "" for the table
    std::vector<std::string> expected;
    size_t queriesFirst;  // broadcasts each network saw
    size_t queriesSecond;
};

// Names a case by its arguments in test output.
void printArgs(const std::vector<std::string>& args, std::ostream* os)
{
    for (const std::string& arg : args) {
        *os << arg << ' ';
    }
}

void PrintTo(const Listing& listing, std::ostream* os)
{
    printArgs(listing.args, os);
    *os << listing.format;
}

class CliInterface : public ::testing::TestWithParam<Listing> {};

// The broadcasts go out only through the interface chosen, and only its devices are listed.
TEST_P(CliInterface, ListsOnlyTheDevicesOnThatInterfacesNetworks)
{
    BothNetworks devices;
    std::vector<std::string> args = GetParam().args;
    if (!GetParam().format.empty()) {
        args.push_back(GetParam().format);
    }
    const cli::Outcome o = cli::discover(args);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(listed(GetParam().format, o.out), GetParam().expected) << o.out;
    if (GetParam().format.empty()) {
        // The count appears only on stderr for the table, e.g. "3 device(s) answered" for the
        // three devices of vkh2.
        EXPECT_NE(o.err.find(std::to_string(GetParam().expected.size()) + " device(s) answered"), std::string::npos)
            << o.err;
    }
    const std::string broadcast = "255.255.255.255";
    // Each network's devices must see exactly the expected number of queries, and every one of
    // them sent to the broadcast address.
    EXPECT_EQ(cli::destinations(devices.first), std::vector<std::string>(GetParam().queriesFirst, broadcast));
    EXPECT_EQ(cli::destinations(devices.second), std::vector<std::string>(GetParam().queriesSecond, broadcast));
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliInterface,
    ::testing::Values(Listing{{},
                              "--json",
                              {FIRST[0], FIRST[1], SECOND[0], SECOND[1], SECOND[2]},
                              cli::DEFAULT_QUERIES,
                              cli::DEFAULT_QUERIES},
                      Listing{{"--interface", "vkh2"}, "--json", SECOND, 0, cli::DEFAULT_QUERIES},
                      Listing{{"--interface", "vkh2"}, "--stream", SECOND, 0, cli::DEFAULT_QUERIES},
                      Listing{{"--interface", "vkh2"}, "", SECOND, 0, cli::DEFAULT_QUERIES},
                      Listing{{"-i", "vkh2", "-r", "2"}, "--json", SECOND, 0, 2},
                      Listing{{"--interface", "10.77.0.1"}, "--json", FIRST, cli::DEFAULT_QUERIES, 0},
                      Listing{{"--interface=10.77.0.1"}, "--stream", FIRST, cli::DEFAULT_QUERIES, 0},
                      Listing{{"--interface=vkh", "--repeat=1"}, "", FIRST, 1, 0}));

TEST(CliInterfaceTargets, TargetsOnTheInterfaceAreQueriedDirectly)
{
    BothNetworks devices;
    const cli::Outcome o = cli::discover({"--json", "--interface", "vkh2", "10.88.128.2-4"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(listed("--json", o.out), (std::vector<std::string>{"10.88.128.2", "10.88.128.3"}));
    // The silent address is queried again; those that answered are not.
    std::vector<std::string> expected{"10.88.128.2", "10.88.128.3"};
    // The range .2-4 names three addresses, but only .2 and .3 hold devices: each of those is
    // queried once, while the silent .4 receives the default number of queries.
    expected.insert(expected.end(), cli::DEFAULT_QUERIES, "10.88.128.4");
    EXPECT_EQ(cli::destinations(devices.second), expected);
    // Targets on vkh2 must never be sent out through the other interface.
    EXPECT_TRUE(devices.first.received().empty());
}

// The loopback interface has no device: every output is empty, the exit status 1
// and no query reaches either network.
TEST(CliInterfaceTargets, NoDeviceOnTheInterfaceExitsOne)
{
    BothNetworks devices;
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // A JSON request still prints an empty array, while the stream and the table print nothing on
    // stdout.
    for (const Case& c : std::vector<Case>{{{"--json"}, "[]\n"}, {{"--stream"}, ""}, {{}, ""}}) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"--interface", "lo"});
        const cli::Outcome o = cli::discover(args);
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_EQ(o.out, c.out);
        // The message names the interface together with its address and prefix, and the two-second
        // wait.
        EXPECT_NE(o.err.find("no device on interface lo (127.0.0.1/8) answered within 2 s"), std::string::npos)
            << o.err;
    }
    EXPECT_TRUE(devices.first.received().empty());
    EXPECT_TRUE(devices.second.received().empty());
}

struct Refusal {
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const Refusal& refusal, std::ostream* os)
{
    printArgs(refusal.args, os);
}

class CliInterfaceRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(CliInterfaceRefusal, ExitsTwoNamingWhatWasAskedAndSendsNothing)
{
    BothNetworks devices;
    const cli::Outcome o = cli::discover(GetParam().args);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("vestra-discover: " + GetParam().message), std::string::npos) << o.err;
    EXPECT_TRUE(devices.first.received().empty());
    EXPECT_TRUE(devices.second.received().empty());
}

// Appended only when no interface matches the name or address given; messages about targets
// outside the interface do not list the host's interfaces.
const std::string HOST_INTERFACES = "; the interfaces of this host:\n"
                                    "  lo  127.0.0.1/8\n"
                                    "  vkh  10.77.0.1/16\n"
                                    "  vkh2  10.88.0.1/16\n";

INSTANTIATE_TEST_SUITE_P(
    Cli, CliInterfaceRefusal,
    ::testing::Values(Refusal{{"--interface", "eth7"}, "no interface is named 'eth7'" + HOST_INTERFACES},
                      Refusal{{"--interface=10.88.0.7"}, "no interface holds the address 10.88.0.7" + HOST_INTERFACES},
                      Refusal{{"--interface", "vkh2", "10.88.128.1", "10.77.128.1"},
                              "target '10.77.128.1' is outside interface vkh2 (10.88.0.1/16)"},
                      Refusal{{"--interface", "10.77.0.1", "10.77.128.1", "10.88.0.0/16"},
                              "target '10.88.0.0/16' (10.88.0.1) is outside interface vkh (10.77.0.1/16)"},
                      Refusal{{"--interface"}, "--interface needs an interface name or address"}));

}  // namespace
