// Searches that hosts control, with their default repeats, on a private LAN
// that loses 10% of the queries and 10% of the replies (scripts/privlan --loss 10):
// where one query misses about one device in five, they find (nearly) all.
// The figures belong to scripts/bench; these bounds are loose.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/privlan.h"

namespace {

using nlohmann::json;

constexpr int DEVICES = 200;
constexpr int RUNS = 3;

// Distinct "ip" members of one vestraSearchRun with the defaults.
size_t found(const std::string& request)
{
    VestraSearch* search = vestraSearchNew(request.c_str());
    const SearchResult result = vestraSearchRun(search);
    vestraSearchFree(search);
    std::set<std::string> addresses;
    if (result.code == TK_OK) {
        for (const json& description : json::parse(result.data)) {
            addresses.insert(description.value("ip", ""));
        }
    }
    releaseSearchResult(result.data);
    return addresses.size();
}

class LossyLanTest : public testing::Test {
protected:
    privlan::Devices devices{{"--devices", std::to_string(DEVICES), "--spread-ms", "200", "--spread-directed"}};
};

// A broadcast is one datagram, lost for every device at once: a search that had
// all but one of its broadcasts lost (about one in 270) cannot find nearly all,
// and says nothing of the repeats, so such a run is not counted.
TEST_F(LossyLanTest, RepeatedBroadcastsFindNearlyEveryDevice)
{
    int counted = 0;
    for (int run = 0; run < RUNS; ++run) {
        const size_t before = devices.received().size();
        const size_t devicesFound = found("");
        const size_t broadcastsArrived = devices.received().size() - before;
        if (broadcastsArrived < 2) {
            continue;
        }
        ++counted;
        EXPECT_GE(devicesFound, 190u) << "run " << run << ", " << broadcastsArrived << " broadcasts arrived";
    }
    EXPECT_GT(counted, 0);
}

TEST_F(LossyLanTest, RepeatedQueriesByAddressFindNearlyEveryDevice)
{
    json request = json::array();
    for (int host = 1; host <= 50; ++host) {
        request.push_back("10.77.128." + std::to_string(host));
    }
    for (int run = 0; run < RUNS; ++run) {
        EXPECT_GE(found(request.dump()), 47u) << "run " << run;
    }
}

}  // namespace
