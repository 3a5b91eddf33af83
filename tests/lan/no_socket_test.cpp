// A host whose sandbox allows it no socket: nothing leaves. The fixed searches
// go as on a LAN where nobody answers (searchDevice: code 4 after its full wait;
// searchDeviceAsync: no call at all), while a vestraSearch tells the cause.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/privlan.h"

namespace {

class NoSocket : public ::testing::TestWithParam<std::string> {};

TEST_P(NoSocket, FixedSearchesGoAsWhenNobodyAnswers)
{
    privlan::Devices devices({"--devices", "2"});
    const privlan::Finished host = privlan::run({"env", "LD_PRELOAD=" + privlan::requiredEnv("VESTRA_NO_SOCKETS"),
                                                 privlan::requiredEnv("VESTRA_NO_SOCKET_HOST"), GetParam()});
    ASSERT_EQ(host.status, 0) << host.output;

    EXPECT_NE(host.output.find("async calls:0 then:0\n"), std::string::npos) << host.output;
    std::smatch sync;
    ASSERT_TRUE(std::regex_search(host.output, sync,
                                  std::regex("sync code:4 data:No device found in 2 seconds waited:(\\d+)\n")))
        << host.output;
    EXPECT_GE(std::stol(sync.str(1)), 2000) << "the wait ended early";
    EXPECT_NE(host.output.find("run code:35 data:No network socket could be opened\n"), std::string::npos)
        << host.output;
    EXPECT_TRUE(devices.received().empty());
}

INSTANTIATE_TEST_SUITE_P(Requests, NoSocket, testing::Values("", R"(["10.77.128.1"])"));

}  // namespace
