/*
 * Tests four text-to-address helpers together. stringToVectorIP reads a request that may be a JSON
 * array, an object or a single string. It returns the distinct valid targets sorted by bytes, and
 * sets one flag for texts that are not addresses and another for malformed JSON or values that are
 * not strings. isValidIPv4 must agree with whether parseDottedDecimal yields an address.
 * dottedDecimal must give back a text that parses to the same number.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "udp/ipv4text.h"
#include "udp/udphelper.h"

namespace {

using Targets = std::vector<std::string>;

// Each row holds the request text, the whole target vector expected back (so order and repeats
// count), and the value each flag must have after the call.
struct RequestCase {
    const char* request;
    Targets targets;
    bool ipFormatError;
    bool jsonParseError;
};

// Lets gtest name a failing row by its request text instead of dumping the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.request;
}

class RequestParsingTest : public testing::TestWithParam<RequestCase> {};

TEST_P(RequestParsingTest, GivesTargetsAndFlags)
{
    const RequestCase& c = GetParam();
    // Both flags start false, so a true value afterwards can only have come from this call.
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
        RequestCase{
            R"(["192.168.1.11","192.168.1.10","192.168.1.11"])", {"192.168.1.10", "192.168.1.11"}, false, false},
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
        RequestCase{"[]", {}, false, false}, RequestCase{"{}", {}, false, false}, RequestCase{"null", {}, false, false},
        RequestCase{"", {}, false, false}, RequestCase{"  \n\t ", {}, false, false},
        // Invalid addresses: flagged, valid ones still returned.
        RequestCase{R"(["1.2.3"])", {}, true, false}, RequestCase{R"(["1.2.3.4.5"])", {}, true, false},
        RequestCase{R"(["1..2.3"])", {}, true, false}, RequestCase{R"([".1.2.3"])", {}, true, false},
        RequestCase{R"(["1.2.3.4.."])", {}, true, false}, RequestCase{R"(["256.1.1.1"])", {}, true, false},
        RequestCase{R"(["-1.2.3.4"])", {}, true, false}, RequestCase{R"(["a.b.c.d"])", {}, true, false},
        RequestCase{R"([""])", {}, true, false}, RequestCase{R"(["99999999999.1.1.1"])", {}, true, false},
        RequestCase{R"(["10.0.0.1","x"])", {"10.0.0.1"}, true, false},
        // Not JSON, or a value that is not a text: flagged, nothing returned.
        RequestCase{R"(["10.0.0.1",5])", {}, false, true}, RequestCase{R"(["x",5])", {}, true, true},
        RequestCase{"192.168.1.10", {}, false, true}, RequestCase{R"([["10.0.0.1"]])", {}, false, true},
        RequestCase{R"(["10.0.0.1")", {}, false, true}, RequestCase{"[1,2]", {}, false, true},
        RequestCase{"true", {}, false, true}, RequestCase{"5", {}, false, true},
        RequestCase{R"(["10.0.0.1"] ["10.0.0.2"])", {}, false, true},
        RequestCase{R"(/*c*/["10.0.0.1"])", {}, false, true}));

// The call never clears a flag that is already true, so a caller has to reset both before each
// request.
TEST(RequestParsing, FlagsAreOnlyEverSet)
{
    bool ipFormatError = true;
    bool jsonParseError = true;
    EXPECT_EQ(stringToVectorIP(R"(["10.0.0.1"])", ipFormatError, jsonParseError), Targets{"10.0.0.1"});
    EXPECT_TRUE(ipFormatError);
    EXPECT_TRUE(jsonParseError);
}

// One text with the verdict isValidIPv4 must give on it.
struct AddressCase {
    const char* text;
    bool valid;
};

class Ipv4Test : public testing::TestWithParam<AddressCase> {};

TEST_P(Ipv4Test, Judges)
{
    EXPECT_EQ(isValidIPv4(GetParam().text), GetParam().valid) << GetParam().text;
}

// Leading zeros and a single trailing dot are accepted. A trailing space, a sign, a hex part, or a
// fourth part that is empty or above 255 are refused.
INSTANTIATE_TEST_SUITE_P(Addresses, Ipv4Test,
                         testing::Values(AddressCase{"0.0.0.0", true}, AddressCase{"255.255.255.255", true},
                                         AddressCase{"007.0.0.1", true}, AddressCase{"1.2.3.4.", true},
                                         AddressCase{"0000000000000001.1.1.1", true}, AddressCase{"", false},
                                         AddressCase{".", false}, AddressCase{"1.2.3.", false},
                                         AddressCase{"1.2.3.256", false}, AddressCase{"1.2.3.4 ", false},
                                         AddressCase{"+1.2.3.4", false}, AddressCase{"1.2.3.0x1", false}));

// What a valid target sends to: decimal whatever the zeros, a final dot ignored.
struct ConversionCase {
    const char* text;
    // An empty optional means the text must not be read as any address.
    std::optional<uint32_t> address;
    const char* plain;  // its plain form, for a text that names an address
};

class ConversionTest : public testing::TestWithParam<ConversionCase> {};

// Also checks that isValidIPv4 is true exactly when parseDottedDecimal yields a value, so the two
// never disagree on a target.
TEST_P(ConversionTest, ReadsDecimalOrNothing)
{
    EXPECT_EQ(parseDottedDecimal(GetParam().text), GetParam().address) << GetParam().text;
    if (const std::optional<uint32_t> address = parseDottedDecimal(GetParam().text)) {
        EXPECT_EQ(dottedDecimal(*address), GetParam().plain);
    }
    EXPECT_EQ(isValidIPv4(GetParam().text), GetParam().address.has_value()) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, ConversionTest,
    testing::Values(
        ConversionCase{"10.77.128.1", 0x0A4D8001, "10.77.128.1"}, ConversionCase{"1.2.3.4.", 0x01020304, "1.2.3.4"},
        ConversionCase{"09.1.1.1", 0x09010101, "9.1.1.1"}, ConversionCase{"010.001.001.001", 0x0A010101, "10.1.1.1"},
        ConversionCase{"0000000000000255.0.0.08.", 0xFF000008, "255.0.0.8"}, ConversionCase{"0.0.0.0", 0, "0.0.0.0"},
        ConversionCase{"255.255.255.255", 0xFFFFFFFF, "255.255.255.255"},
        // inet_addr would take each of these for some address.
        ConversionCase{"0x0a.77.128.1", std::nullopt, "0x0a.77.128.1"},
        ConversionCase{"10.77.32769", std::nullopt, "10.77.32769"}, ConversionCase{"10", std::nullopt, "10"},
        ConversionCase{" 10.77.128.1", std::nullopt, " 10.77.128.1"},
        ConversionCase{"1.2.3.4..", std::nullopt, "1.2.3.4.."}, ConversionCase{"1.2.3.4.5", std::nullopt, "1.2.3.4.5"},
        ConversionCase{"1.2.3.256", std::nullopt, "1.2.3.256"}, ConversionCase{"", std::nullopt, ""}));

// The list covers both ends of the range, 0 and 0xFFFFFFFF, so a sign or width mistake in either
// direction of the conversion would show up here.
TEST(Conversion, PlainFormOfEveryAddressReadsBack)
{
    for (const uint32_t address : {0u, 1u, 0x0A4D8001u, 0x7F000001u, 0xC0A8010Au, 0xFFFFFFFEu, 0xFFFFFFFFu}) {
        EXPECT_EQ(parseDottedDecimal(dottedDecimal(address)), address) << dottedDecimal(address);
    }
    EXPECT_EQ(dottedDecimal(0x0A010101), "10.1.1.1");
}

}  // namespace
