/*
 * Checks stringToVectorIP, which turns a request text into target addresses and sets two error
 * flags, and isValidIPv4, which judges a single address. Parameterized tables give each input with
 * its expected targets and flags, covering duplicates and ordering, whitespace, the different JSON
 * shapes a request can take, empty requests meaning a broadcast, bad addresses and input that is
 * not valid JSON. A separate test shows that the parser only sets its flags and never clears them.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "udp/udphelper.h"

namespace {

using Targets = std::vector<std::string>;

// One request, the sorted distinct targets it must yield, and which flags it must set.
struct RequestCase {
    const char* request;
    Targets targets;
    bool ipFormatError;
    bool jsonParseError;
};

// Makes gtest name a failing case by its request text instead of by its raw bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.request; }

class RequestParsingTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestParsingTest, GivesTargetsAndFlags)
{
    const RequestCase& c = GetParam();
    // Both flags start false, so any true value was set by the parser.
    bool ipFormatError = false;
    bool jsonParseError = false;
    EXPECT_EQ(stringToVectorIP(c.request, ipFormatError, jsonParseError), c.targets);
    EXPECT_EQ(ipFormatError, c.ipFormatError);
    EXPECT_EQ(jsonParseError, c.jsonParseError);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RequestParsingTest,
    testing::Values(
        // Targets: distinct, in ascending byte order, exactly as written.
        RequestCase{R"(["192.168.1.11","192.168.1.10","192.168.1.11"])", {"192.168.1.10", "192.168.1.11"}, false, false},
        RequestCase{R"(["9.0.0.1","10.0.0.2"])", {"10.0.0.2", "9.0.0.1"}, false, false},
        RequestCase{"[\" 192.168.1. 10 \"]", {"192.168.1.10"}, false, false},
        RequestCase{"\t[\r\n\"10.0.0.1\"\v,\f\"10.0.0.2\" ]\n", {"10.0.0.1", "10.0.0.2"}, false, false},
        RequestCase{R"("192.168.1.10")", {"192.168.1.10"}, false, false},
        RequestCase{R"({"b":"10.0.0.2","a":"10.0.0.1"})", {"10.0.0.1", "10.0.0.2"}, false, false},
        RequestCase{R"(["1.2.3.4."])", {"1.2.3.4."}, false, false},
        RequestCase{R"(["010.001.001.001"])", {"010.001.001.001"}, false, false},
        RequestCase{R"(["255.255.255.255"])", {"255.255.255.255"}, false, false},
        RequestCase{R"(["\u0031.2.3.4"])", {"1.2.3.4"}, false, false},  // unescaped before checking
        // Broadcast: no targets, no flag.
        RequestCase{"[]", {}, false, false},
        RequestCase{"{}", {}, false, false},
        RequestCase{"null", {}, false, false},
        RequestCase{"", {}, false, false},
        RequestCase{"  \n\t ", {}, false, false},
        // Invalid addresses: flagged, valid ones still returned.
        RequestCase{R"(["1.2.3"])", {}, true, false},
        RequestCase{R"(["1.2.3.4.5"])", {}, true, false},
        RequestCase{R"(["1..2.3"])", {}, true, false},
        RequestCase{R"([".1.2.3"])", {}, true, false},
        RequestCase{R"(["1.2.3.4.."])", {}, true, false},
        RequestCase{R"(["256.1.1.1"])", {}, true, false},
        RequestCase{R"(["-1.2.3.4"])", {}, true, false},
        RequestCase{R"(["a.b.c.d"])", {}, true, false},
        RequestCase{R"([""])", {}, true, false},
        RequestCase{R"(["99999999999.1.1.1"])", {}, true, false},
        RequestCase{R"(["10.0.0.1","x"])", {"10.0.0.1"}, true, false},
        // Not JSON, or a value that is not a text: flagged, nothing returned.
        RequestCase{R"(["10.0.0.1",5])", {}, false, true},
        RequestCase{R"(["x",5])", {}, true, true},
        RequestCase{"192.168.1.10", {}, false, true},
        RequestCase{R"([["10.0.0.1"]])", {}, false, true},
        RequestCase{R"(["10.0.0.1")", {}, false, true},
        RequestCase{"[1,2]", {}, false, true},
        RequestCase{"true", {}, false, true},
        RequestCase{"5", {}, false, true},
        RequestCase{R"(["10.0.0.1"] ["10.0.0.2"])", {}, false, true},
        RequestCase{R"(/*c*/["10.0.0.1"])", {}, false, true}));

TEST(RequestParsing, FlagsAreOnlyEverSet)
{
    // Both flags start true for a valid request that would never set them.
    bool ipFormatError = true;
    bool jsonParseError = true;
    EXPECT_EQ(stringToVectorIP(R"(["10.0.0.1"])", ipFormatError, jsonParseError), Targets{"10.0.0.1"});
    // The parser never resets a flag, so a host's earlier error stays set.
    EXPECT_TRUE(ipFormatError);
    EXPECT_TRUE(jsonParseError);
}

struct AddressCase {
    const char* text;
    bool valid;
};

class Ipv4Test : public testing::TestWithParam<AddressCase> {};

TEST_P(Ipv4Test, Judges)
{
    // The text is streamed so a failure names the address.
    EXPECT_EQ(isValidIPv4(GetParam().text), GetParam().valid) << GetParam().text;
}

// Leading zeros of any length and one trailing dot are accepted. A trailing space is rejected
// here, so the removal of spaces belongs to the request parser.
INSTANTIATE_TEST_SUITE_P(Addresses, Ipv4Test,
                         testing::Values(AddressCase{"0.0.0.0", true}, AddressCase{"255.255.255.255", true},
                                         AddressCase{"007.0.0.1", true}, AddressCase{"1.2.3.4.", true},
                                         AddressCase{"0000000000000001.1.1.1", true}, AddressCase{"", false},
                                         AddressCase{".", false}, AddressCase{"1.2.3.", false},
                                         AddressCase{"1.2.3.256", false}, AddressCase{"1.2.3.4 ", false},
                                         AddressCase{"+1.2.3.4", false}, AddressCase{"1.2.3.0x1", false}));

}  // namespace
