// vestra-discover --repeat on a LAN that loses 20% of the datagrams each way
// (scripts/privlan --loss 20).
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/privlan.h"

namespace {

using nlohmann::json;

const size_t DEVICES = 40;

struct Found {
    size_t devices;
    size_t queriesSeen;  // broadcasts that reached the devices' network
};

Found broadcastWith(const std::string& repeat)
{
    privlan::Devices devices({"--devices", std::to_string(DEVICES)});
    const cli::Outcome o = cli::discover({"--json", "-t", "4", "--repeat", repeat});
    EXPECT_LE(o.exitCode, 1) << o.err;
    std::set<std::string> ips;
    for (const json& device : json::parse(o.out)) {
        ips.insert(device.at("ip").get<std::string>());
    }
    return {ips.size(), devices.received().size()};
}

// A broadcast is one datagram: it reaches every device or none (0.8), and each
// reply comes back with 0.8, so all 40 answer one query about once in 9,400
// searches. A device answers a query with 0.64: sixteen queries miss one of the
// 40 about once in 300,000.
TEST(CliLossy, RepeatedQueriesFindDevicesThatOneQueryMisses)
{
    const Found once = broadcastWith("1");
    const Found repeated = broadcastWith("16");
    EXPECT_LT(once.devices, DEVICES);
    EXPECT_EQ(repeated.devices, DEVICES);
    EXPECT_LE(once.queriesSeen, 1u);
    EXPECT_GT(repeated.queriesSeen, 3u);  // about 13 of the 16 arrive
}

}  // namespace
