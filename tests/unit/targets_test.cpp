// vestra-discover's targets: addresses, CIDR blocks and ranges, expanded.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../tools/targets.h"

namespace {

// The middle addresses are not listed. The count, the two ends and the check on neighbours stand
// in for them.
struct Expansion {
    std::vector<std::string> targets;
    size_t count;
    std::string first;
    std::string last;
};

class ExpandTargets : public ::testing::TestWithParam<Expansion> {};

// Only adjacent addresses are compared. Repeats that lie further apart are caught by the counts in
// the rows with overlapping targets.
TEST_P(ExpandTargets, GivesEachAddressOnceInOrder)
{
    const std::vector<std::string> addresses = expandTargets(GetParam().targets);
    ASSERT_EQ(addresses.size(), GetParam().count);
    if (!addresses.empty()) {
        EXPECT_EQ(addresses.front(), GetParam().first);
        EXPECT_EQ(addresses.back(), GetParam().last);
    }
    for (size_t i = 1; i < addresses.size(); ++i) {
        EXPECT_NE(addresses[i], addresses[i - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, ExpandTargets,
                         ::testing::Values(Expansion{{}, 0, "", ""}, Expansion{{"10.1.2.3"}, 1, "10.1.2.3", "10.1.2.3"},
                                           // Hosts only up to /30; /31 and /32 have no network or broadcast address.
                                           Expansion{{"10.1.2.0/30"}, 2, "10.1.2.1", "10.1.2.2"},
                                           Expansion{{"10.1.2.9/31"}, 2, "10.1.2.8", "10.1.2.9"},
                                           Expansion{{"10.1.2.9/32"}, 1, "10.1.2.9", "10.1.2.9"},
                                           Expansion{{"10.1.2.77/24"}, 254, "10.1.2.1", "10.1.2.254"},
                                           Expansion{{"10.1.255.255/16"}, 65534, "10.1.0.1", "10.1.255.254"},
                                           Expansion{{"0.0.0.0/16"}, 65534, "0.0.0.1", "0.0.255.254"},
                                           Expansion{{"255.255.255.255/16"}, 65534, "255.255.0.1", "255.255.255.254"},
                                           Expansion{{"10.1.2.250-255"}, 6, "10.1.2.250", "10.1.2.255"},
                                           Expansion{{"10.1.2.7-7"}, 1, "10.1.2.7", "10.1.2.7"},
                                           Expansion{{"10.1.2.0-255"}, 256, "10.1.2.0", "10.1.2.255"},
                                           // Repeats are dropped where they first appeared.
                                           Expansion{
                                               {"10.1.2.2", "10.1.2.0/30", "10.1.2.1-3"}, 3, "10.1.2.2", "10.1.2.3"},
                                           Expansion{{"10.0.0.0/16", "10.0.5.1"}, 65534, "10.0.0.1", "10.0.255.254"}));

// The message only needs to appear somewhere inside what(), so a row can give just the start of
// it.
struct Refusal {
    std::vector<std::string> targets;
    std::string message;
};

class RefuseTargets : public ::testing::TestWithParam<Refusal> {};

// A call that returns is a failure. Any exception other than TargetError escapes to gtest and also
// fails the test.
TEST_P(RefuseTargets, NamesTheTargetAndWhy)
{
    try {
        expandTargets(GetParam().targets);
        FAIL() << "accepted";
    } catch (const TargetError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Unlike isValidIPv4, a leading zero such as 03 is refused here. A range's end must be a bare last
// part no lower than its start. Two /16 blocks each fit alone, but together they name 131068
// addresses, over the 65536 limit.
INSTANTIATE_TEST_SUITE_P(
    Targets, RefuseTargets,
    ::testing::Values(Refusal{{"10.1.2"}, "'10.1.2' is not an IPv4 address"},
                      Refusal{{"10.1.2.3.4"}, "'10.1.2.3.4' is not an IPv4 address"},
                      Refusal{{"10.1.2.03"}, "'10.1.2.03' is not an IPv4 address"},
                      Refusal{{"10.1.2.256"}, "'10.1.2.256' is not an IPv4 address"},
                      Refusal{{"10.1.+2.3"}, "'10.1.+2.3' is not an IPv4 address"},
                      Refusal{{"--json"}, "'--json' is not an IPv4 address"},
                      Refusal{{"10.1.0.0/15"}, "'10.1.0.0/15' is too large: a block may be at most a /16"},
                      Refusal{{"0.0.0.0/0"}, "'0.0.0.0/0' is too large"},
                      Refusal{{"10.1.2.0/33"}, "'10.1.2.0/33' is not a CIDR block"},
                      Refusal{{"10.1.2.0/"}, "'10.1.2.0/' is not a CIDR block"},
                      Refusal{{"10.1.2/24"}, "'10.1.2/24' is not a CIDR block"},
                      Refusal{{"10.1.2.9-3"}, "'10.1.2.9-3' is not a range"},
                      Refusal{{"10.1.2.1-256"}, "'10.1.2.1-256' is not a range"},
                      Refusal{{"10.1.2.1-"}, "'10.1.2.1-' is not a range"},
                      Refusal{{"10.1.2.1-10.1.2.5"}, "'10.1.2.1-10.1.2.5' is not a range"},
                      Refusal{{"10.0.0.0/16", "10.1.0.0/16"}, "the targets name more than 65536 addresses"}));

}  // namespace
