// Every test program that sends datagrams links this: before any test runs, it
// checks that the program is on the private LAN.
#include <gtest/gtest.h>

#include "privlan.h"

namespace {

class PrivateLanOnly : public testing::Environment {
public:
    void SetUp() override { privlan::requirePrivateLan(); }
};

const auto* const privateLanOnly = testing::AddGlobalTestEnvironment(new PrivateLanOnly);

}  // namespace
