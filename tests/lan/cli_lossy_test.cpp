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

const size_t DEVICES = 20;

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

// One query reaches a device and brings its reply back with probability 0.64:
// all 20 answer it about once in 8000 searches. Twelve queries miss a device
// about once in 200,000.
TEST(CliLossy, RepeatedQueriesFindDevicesThatOneQueryMisses)
{
    const Found once = broadcastWith("1");
    const Found repeated = broadcastWith("12");
    EXPECT_LT(once.devices, DEVICES);
    EXPECT_EQ(repeated.devices, DEVICES);
    EXPECT_LE(once.queriesSeen, 1u);
    EXPECT_GT(repeated.queriesSeen, 3u);  // about 10 of the 12 arrive
}

}  // namespace
