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

TEST_F(LossyLanTest, RepeatedBroadcastsFindNearlyEveryDevice)
{
    for (int run = 0; run < RUNS; ++run) {
        EXPECT_GE(found(""), 190u) << "run " << run;
    }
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
