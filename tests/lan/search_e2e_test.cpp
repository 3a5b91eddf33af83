// End-to-end searches against simulated devices on the private LAN.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/expectations.h"
#include "support/nesting.h"
#include "support/privlan.h"
#include "support/smallstack.h"
#include "udp/xudp.h"

namespace {

using nlohmann::json;
using privlan::Devices;
using support::Call;
using support::lanAddress;
using support::Outcome;
using support::QUERY_HEX;
using support::Recorder;
using support::recordTo;
using support::search;
using support::simulatedDescription;
using support::sortedDescriptions;

// Turns each address into a "--device" pair for privlan::Devices, in the given order; for example
// {"a", "b"} gives {"--device", "a", "--device", "b"}, and an empty list gives no arguments.
std::vector<std::string> deviceArgs(const std::vector<std::string>& addresses)
{
    std::vector<std::string> args;
    for (const std::string& a : addresses) {
        args.insert(args.end(), {"--device", a});
    }
    return args;
}

// Takes the first list by value, appends the second and returns the copy. The tests use it to put
// option flags such as "--delay-ms" or "--body" after the device list.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each asynchronous search below records its callback's calls in its own recorder.
Recorder targetTextCalls;
// These recorders live at namespace scope because recordTo takes its recorder as a template
// argument, which needs an object with static storage duration. The callback is a plain function
// pointer and carries no context of its own, so each search needs its own recorder.
Recorder requestErrorCalls;
Recorder everyBodyCalls;
Recorder deepBodyCalls;
Recorder broadcastCalls;
Recorder directedCalls;
Recorder olderCalls;
Recorder newerCalls;
Recorder earlierBroadcastCalls;
Recorder laterBroadcastCalls;

// ---- The query on the wire ----

TEST(SearchOnTheWire, BroadcastSendsTheExactQueryOnce)
{
    // One device and the empty request, which makes a broadcast search. Exactly one datagram is
    // expected, so the query is sent a single time.
    Devices devices(deviceArgs({lanAddress(130, 1)}));
    const Outcome outcome = search("");
    const std::vector<std::string> received = devices.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find("dst=255.255.255.255"), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("valid=1"), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("hex=" + QUERY_HEX), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("src=10.77.0.1:"), std::string::npos) << received[0];
    EXPECT_EQ(sortedDescriptions(outcome), (std::vector<std::string>{simulatedDescription(lanAddress(130, 1), 1)}));
}

TEST(SearchOnTheWire, DirectedSearchQueriesEachTargetOnceInByteOrder)
{
    Devices devices(deviceArgs({lanAddress(131, 9), lanAddress(131, 10), lanAddress(131, 12)}));
    // The request lists .12 twice and out of order. Three datagrams means the duplicate is queried
    // only once.
    const Outcome outcome = search(R"(["10.77.131.12","10.77.131.9","10.77.131.10","10.77.131.12"])");
    const std::vector<std::string> received = devices.received();
    ASSERT_EQ(received.size(), 3u);
    const char* order[] = {"dst=10.77.131.10 ", "dst=10.77.131.12 ", "dst=10.77.131.9 "};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NE(received[i].find(order[i]), std::string::npos) << received[i];
        EXPECT_NE(received[i].find("hex=" + QUERY_HEX), std::string::npos) << received[i];
    }
    EXPECT_EQ(sortedDescriptions(outcome).size(), 3u);
}

// ---- Targets as written ----

// The devices of the table all listen at once; 8.1.1.1 is where an octal reading
// of 010.001.001.001 would go. privlan makes their addresses local on the device side.
const std::vector<std::string> TARGET_DEVICES{"1.2.3.4", "8.1.1.1", "9.1.1.1", "10.1.1.1", "10.77.128.1"};

// One row of the target table; name becomes the suffix of the test instance's name.
struct TargetCase {
    const char* name;
    const char* target;   // as the request writes it
    const char* address;  // where the query goes, and the description's "ip"
};

// gtest prints the parameter this way in failure messages, showing the target as the request wrote
// it.
void PrintTo(const TargetCase& c, std::ostream* os)
{
    *os << c.target;
}

class TargetTextTest : public testing::TestWithParam<TargetCase> {};

TEST_P(TargetTextTest, QueryGoesToTheAddressNamedAndItsReplyComesBack)
{
    Devices devices(deviceArgs(TARGET_DEVICES));
    // Builds the one-element JSON array by hand, which works because none of the targets contains
    // a character that needs escaping.
    const std::string request = std::string(R"([")") + GetParam().target + R"("])";
    const Outcome outcome = search(request);
    const std::vector<std::string> received = devices.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find(std::string("dst=") + GetParam().address + " "), std::string::npos) << received[0];
    EXPECT_NE(received[0].find("hex=" + QUERY_HEX), std::string::npos) << received[0];
    const std::vector<std::string> found = sortedDescriptions(outcome);
    ASSERT_EQ(found.size(), 1u) << outcome.data;
    EXPECT_EQ(json::parse(found[0])["ip"], GetParam().address);

    // The recorder is shared by every instance of this test, so it is cleared before each run.
    targetTextCalls.clear();
    searchDeviceAsync(request.c_str(), recordTo<targetTextCalls>);
    const std::vector<Call> calls = targetTextCalls.waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    // The asynchronous callback must get the same description text that the synchronous array
    // held.
    EXPECT_EQ(calls[0].data, found[0]);
}

// The fourth argument names each instance after TargetCase::name instead of an index.
INSTANTIATE_TEST_SUITE_P(Search, TargetTextTest,
                         testing::Values(TargetCase{"FinalDot", "1.2.3.4.", "1.2.3.4"},
                                         TargetCase{"LeadingZeroBeforeNine", "09.1.1.1", "9.1.1.1"},
                                         TargetCase{"LeadingZerosAreDecimal", "010.001.001.001", "10.1.1.1"},
                                         TargetCase{"Plain", "10.77.128.1", "10.77.128.1"}),
                         [](const testing::TestParamInfo<TargetCase>& info) { return info.param.name; });

// Each of these texts is an address to inet_addr (the broadcast address for the
// ones it cannot read); an endpoint sends nothing for them.
TEST(SearchOnTheWire, EndpointSendsNothingForATextThatNamesNoAddress)
{
    Devices devices(deviceArgs({lanAddress(143, 1)}));
    // Sends with the UDP endpoint directly, without a search, so the texts reach the send call
    // unchanged.
    XUdp udp;
    ASSERT_EQ(udp.CreateSocket(), 0);
    ASSERT_TRUE(udp.Bind("", 0));
    const std::vector<uint8_t> query{1, 2, 3};
    // Each of these texts must send nothing, which Send reports as 0 bytes.
    for (const char* text : {"", "x", "0x0a.77.143.1", "10.77.36609", "10.77.143.1.5", "10.77.143.1.."}) {
        EXPECT_EQ(udp.Send(query.data(), int(query.size()), text, 16601), 0) << text;
    }
    // Leading zeros count as decimal here too: "077" is 77. The datagram must therefore reach the
    // device at 10.77.143.1.
    ASSERT_EQ(udp.Send(query.data(), int(query.size()), "010.077.143.001", 16601), int(query.size()));
    // Polls for up to 100 × 20 ms = 2 s, until the valid datagram arrives.
    for (int i = 0; i < 100 && devices.received().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrong extra datagram
    const std::vector<std::string> received = devices.received();
    // Exactly one datagram means none of the six rejected texts put anything on the wire.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_NE(received[0].find("dst=10.77.143.1 "), std::string::npos) << received[0];
}

// ---- Request errors, time-out ----

using support::RequestError;

// Each parameter comes from support::requestErrors and gives a request together with the code and
// text expected for it.
class RequestErrorTest : public testing::TestWithParam<RequestError> {};

TEST_P(RequestErrorTest, ReportedAfterTheFullWaitWithNothingSent)
{
    Devices devices(deviceArgs({lanAddress(132, 1)}));
    const Outcome outcome = search(GetParam().request);
    EXPECT_EQ(outcome.code, GetParam().code);
    EXPECT_EQ(outcome.data, GetParam().text);
    // A bad request still takes the full 2-second wait. The upper bound is loose.
    EXPECT_GE(outcome.seconds, 1.9);
    EXPECT_LT(outcome.seconds, 6.0);
    EXPECT_TRUE(devices.received().empty());
}

TEST_P(RequestErrorTest, ReachesAnAsyncCallbackOnceBeforeReturning)
{
    Devices devices(deviceArgs({lanAddress(132, 1)}));
    requestErrorCalls.clear();
    searchDeviceAsync(GetParam().request.c_str(), recordTo<requestErrorCalls>);
    // Reads the calls without waiting: the callback must already have run before searchDeviceAsync
    // returned.
    const std::vector<Call> calls = requestErrorCalls.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].code, GetParam().code);
    EXPECT_EQ(calls[0].data, GetParam().text);
    // Leaves 200 ms for a datagram that would have been sent late.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(devices.received().empty());
}

// The error table is built for the same address as the device that each test starts.
INSTANTIATE_TEST_SUITE_P(Search, RequestErrorTest, testing::ValuesIn(support::requestErrors(lanAddress(132, 1))));

TEST(Search, NoAnswerGivesCode4AfterTwoSeconds)
{
    const Outcome outcome = search(R"(["10.77.133.1"])");  // nobody lives there
    EXPECT_EQ(outcome.code, TK_ERR_TIMEOUT);
    EXPECT_EQ(outcome.data, "No device found in 2 seconds");
    EXPECT_GE(outcome.seconds, 1.9);
    EXPECT_LT(outcome.seconds, 6.0);
}

// The early device answers after 1 s, inside the 2-second wait; the late one answers after 6 s,
// outside it.
TEST(Search, WaitsTheFullTwoSecondsAndKeepsOnlyWhatArrivedInThem)
{
    // A second to spare on each side: a busy machine may answer late, or end the wait late.
    Devices early(concat(deviceArgs({lanAddress(133, 2)}), {"--delay-ms", "1000"}));
    Devices late(concat(deviceArgs({lanAddress(133, 3)}), {"--delay-ms", "6000"}));
    const Outcome outcome = search(R"(["10.77.133.2","10.77.133.3"])");
    EXPECT_EQ(sortedDescriptions(outcome), (std::vector<std::string>{simulatedDescription(lanAddress(133, 2), 1)}));
    EXPECT_GE(outcome.seconds, 1.9);
    // Ending before 5 s shows the search did not wait for the late reply.
    EXPECT_LT(outcome.seconds, 5.0);
}

TEST(Search, NullRequestIsABroadcast)
{
    Devices devices(deviceArgs({lanAddress(133, 2)}));
    const SearchResult r = searchDevice(nullptr);
    EXPECT_EQ(r.code, TK_OK);
    // The test releases the result text itself with std::free before it checks the wire.
    std::free(const_cast<char*>(r.data));
    ASSERT_EQ(devices.received().size(), 1u);
    EXPECT_NE(devices.received()[0].find("dst=255.255.255.255"), std::string::npos);
}

// ---- Descriptions ----

// One table of reply bodies for the synchronous array and the asynchronous
// callback; descriptions name the device's address as {IP}.
struct BodyCase {
    const char* name;
    std::string body;
    std::string inCallback;              // what an async callback receives
    // std::nullopt means searchDevice's array leaves this reply out, even though the callback
    // still receives the body.
    std::optional<std::string> inArray;  // what searchDevice's array holds, if it keeps it
};

void PrintTo(const BodyCase& c, std::ostream* os)
{
    *os << c.name;
}

std::string withIp(std::string description, const std::string& ip)
{
    const size_t at = description.find("{IP}");
    return at == std::string::npos ? description : description.replace(at, 4, ip);
}

// Note the array case: the callback gets "[1, 2]" as it was sent, while searchDevice's array holds
// "[1,2]" with the spacing dropped. Bodies that are not JSON, and empty bodies, reach the callback
// unchanged but are left out of the array.
const std::vector<BodyCase> BODY_CASES{
    {"ObjectGetsIpReplacedAndMembersSorted", R"({"name":"x","ip":"1.1.1.1","b":1,"a":2})",
     R"({"a":2,"b":1,"ip":"{IP}","name":"x"})", R"({"a":2,"b":1,"ip":"{IP}","name":"x"})"},
    {"IpThatIsNoAddressIsReplaced", R"({"ip":"x","name":"n"})", R"({"ip":"{IP}","name":"n"})",
     R"({"ip":"{IP}","name":"n"})"},
    {"NullBecomesIpOnly", "null", R"({"ip":"{IP}"})", R"({"ip":"{IP}"})"},
    {"WhiteSpaceIsDropped", "{ \"k\" : [ 1 , 2 ] }\n", R"({"ip":"{IP}","k":[1,2]})", R"({"ip":"{IP}","k":[1,2]})"},
    {"NonAsciiStaysRawUtf8", "{\"name\":\"caf\xC3\xA9 \\u00e9\"}",
     "{\"ip\":\"{IP}\",\"name\":\"caf\xC3\xA9 \xC3\xA9\"}", "{\"ip\":\"{IP}\",\"name\":\"caf\xC3\xA9 \xC3\xA9\"}"},
    {"ArrayIsPassedOnUnchanged", "[1, 2]", "[1, 2]", "[1,2]"},
    {"NotJsonIsLeftOut", "abc", "abc", std::nullopt},
    {"EmptyIsLeftOut", "", "", std::nullopt},
};

class DescriptionTest : public testing::TestWithParam<BodyCase> {};

TEST_P(DescriptionTest, FollowsTheBodyRules)
{
    const std::string ip = lanAddress(134, 1);
    Devices devices(concat(deviceArgs({ip}), {"--body", GetParam().body}));
    const Outcome outcome = search(R"([")" + ip + R"("])");
    // When a body is left out, the search still succeeds, with the empty array "[]".
    if (GetParam().inArray) {
        EXPECT_EQ(sortedDescriptions(outcome), std::vector<std::string>{withIp(*GetParam().inArray, ip)});
    } else {
        EXPECT_EQ(outcome.code, TK_OK);
        EXPECT_EQ(outcome.data, "[]");
    }
}

INSTANTIATE_TEST_SUITE_P(Search, DescriptionTest, testing::ValuesIn(BODY_CASES),
                         [](const testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

// Every body of the table at once, each from its own device, each repeated.
TEST(Search, AsyncCallbackGetsEveryKindOfBodyOnce)
{
    // Each Devices object sits behind a unique_ptr, so growing the vector never moves one.
    std::vector<std::unique_ptr<Devices>> devices;
    std::vector<std::string> expected;
    std::string request = "[";
    for (size_t i = 0; i < BODY_CASES.size(); ++i) {
        // Each body gets its own device, at host number i + 1 of the 135 range.
        const std::string ip = lanAddress(135, int(i) + 1);
        devices.push_back(
            std::make_unique<Devices>(concat(deviceArgs({ip}), {"--body", BODY_CASES[i].body, "--repeat", "2"})));
        expected.push_back(withIp(BODY_CASES[i].inCallback, ip));
        // Puts a comma before every element except the first; two addresses give ["a","b"].
        request += (i ? ",\"" : "\"") + ip + "\"";
    }
    request += "]";
    searchDeviceAsync(request.c_str(), recordTo<everyBodyCalls>);
    everyBodyCalls.waitFor(BODY_CASES.size());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // room for a wrong extra call
    std::vector<std::string> got;
    // calls() returns every call, including any extra one made during the sleep. Both lists are
    // sorted because the order of replies across devices is not fixed.
    for (const Call& call : everyBodyCalls.calls()) {
        EXPECT_EQ(call.code, TK_OK);
        got.push_back(call.data);
    }
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
}

// 781 bytes nested 130 deep: small enough to describe safely, on a host thread
// with a small stack too.
TEST(Search, DeepButSmallBodyGetsItsIpInTheArrayAndTheCallback)
{
    const std::string ip = lanAddress(144, 1);
    const std::string body = nesting::nestedObjects(130);
    // The expected description is the body without its final '}', followed by ,"ip":"<address>"}.
    const std::string description = body.substr(0, body.size() - 1) + R"(,"ip":")" + ip + R"("})";
    Devices devices(concat(deviceArgs({ip}), {"--body", body}));
    const std::string request = R"([")" + ip + R"("])";
    Outcome outcome;
    // Runs the synchronous search on a thread with a small stack. The lambda writes into outcome
    // by reference.
    smallstack::run([&] { outcome = search(request); });
    EXPECT_EQ(sortedDescriptions(outcome), std::vector<std::string>{description});

    searchDeviceAsync(request.c_str(), recordTo<deepBodyCalls>);
    const std::vector<Call> calls = deepBodyCalls.waitFor(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].data, description);
}

TEST(Search, LongDescriptionArrivesWhole)
{
    // Asks for a reply body of at least 1500 bytes, so the description has to arrive in one piece.
    Devices devices(concat(deviceArgs({lanAddress(136, 1)}), {"--body-size", "1500"}));
    const std::vector<std::string> found = sortedDescriptions(search(R"(["10.77.136.1"])"));
    ASSERT_EQ(found.size(), 1u);
    const json device = json::parse(found[0]);
    EXPECT_EQ(device["ip"], "10.77.136.1");
    EXPECT_GE(device.dump().size(), 1500u);
    EXPECT_EQ(device["name"], "sim-1");
}

TEST(Search, RepeatedAnswerAppearsOnceAndEqualBodiesFromTwoDevicesBoth)
{
    // Two devices send the same body, each three times. The expected result has one entry per
    // sender: repeats are merged by sender, never by body.
    Devices devices(concat(deviceArgs({lanAddress(137, 1), lanAddress(137, 2)}),
                           {"--body", R"({"name":"same"})", "--repeat", "3"}));
    EXPECT_EQ(sortedDescriptions(search("")), (std::vector<std::string>{R"({"ip":"10.77.137.1","name":"same"})",
                                                                        R"({"ip":"10.77.137.2","name":"same"})"}));
}

TEST(Search, ManyDevicesAreAllFound)
{
    // Three hundred devices answer one broadcast, and each of them must appear in the result.
    Devices devices({"--devices", "300"});
    EXPECT_EQ(sortedDescriptions(search("")).size(), 300u);
}

// ---- Which search a reply reaches ----

TEST(Routing, SecondReplyOfADirectedAddressGoesToTheBroadcastSearch)
{
    searchDeviceAsync("", recordTo<broadcastCalls>);  // nobody answers yet: it only takes the broadcast slot
    // The device answers twice. The broadcast search was started before this device existed.
    Devices devices(concat(deviceArgs({lanAddress(138, 1)}), {"--repeat", "2"}));
    searchDeviceAsync(R"(["10.77.138.1"])", recordTo<directedCalls>);
    const std::vector<Call> directed = directedCalls.waitFor(1);
    const std::vector<Call> broadcast = broadcastCalls.waitFor(1);
    ASSERT_EQ(directed.size(), 1u);
    ASSERT_EQ(broadcast.size(), 1u);
    EXPECT_EQ(directed[0].data, broadcast[0].data);
    // Different searches' callbacks run on different threads, so only which
    // search got which reply is fixed here; the coordinator test pins the order.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // After another 300 ms each search still has exactly one call: the first reply went to the
    // directed search and the second to the broadcast search.
    EXPECT_EQ(directedCalls.calls().size(), 1u);
    EXPECT_EQ(broadcastCalls.calls().size(), 1u);
}

TEST(Routing, TwoSearchesForOneAddressBothGetItsFirstReplyOldestFirst)
{
    // The 300 ms delay lets both searches register before the reply arrives.
    Devices devices(concat(deviceArgs({lanAddress(139, 1)}), {"--delay-ms", "300"}));
    searchDeviceAsync(R"(["10.77.139.1"])", recordTo<olderCalls>);
    searchDeviceAsync(R"(["10.77.139.1"])", recordTo<newerCalls>);
    const std::vector<Call> older = olderCalls.waitFor(1);
    const std::vector<Call> newer = newerCalls.waitFor(1);
    ASSERT_EQ(older.size(), 1u);
    ASSERT_EQ(newer.size(), 1u);
    EXPECT_EQ(older[0].data, simulatedDescription(lanAddress(139, 1), 1));
    // Both searches for the address get the same single description.
    EXPECT_EQ(newer[0].data, older[0].data);
}

TEST(Routing, ALaterBroadcastSearchTakesOverFromAnEarlierOne)
{
    Devices devices(concat(deviceArgs({lanAddress(140, 1), lanAddress(140, 2)}), {"--delay-ms", "300"}));
    searchDeviceAsync("", recordTo<earlierBroadcastCalls>);
    searchDeviceAsync("", recordTo<laterBroadcastCalls>);
    // The later broadcast search gets both devices, and the earlier one gets nothing at all.
    EXPECT_EQ(laterBroadcastCalls.waitFor(2).size(), 2u);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(earlierBroadcastCalls.calls().empty());
}

TEST(Routing, SyncSearchesOfOneAddressEachGetTheReply)
{
    Devices devices(deviceArgs({lanAddress(141, 1)}));
    Outcome first, second;
    // Two synchronous searches for one address run at the same time, and each must find the
    // device.
    std::thread other([&] { first = search(R"(["10.77.141.1"])"); });
    second = search(R"(["10.77.141.1"])");
    other.join();
    EXPECT_EQ(sortedDescriptions(first).size(), 1u);
    EXPECT_EQ(sortedDescriptions(second).size(), 1u);
}

// ---- The demonstration program ----

TEST(Demo, PrintsInputAndResultLines)
{
    Devices devices(deviceArgs({lanAddress(142, 1)}));
    // The path of the demonstration program comes from the environment.
    const std::string demo = privlan::requiredEnv("VESTRA_DEMO");
    const privlan::Finished found = privlan::run({demo, R"(["10.77.142.1"])"});
    EXPECT_EQ(found.status, 0);
    EXPECT_NE(found.output.find("input:[\"10.77.142.1\"]\n"), std::string::npos) << found.output;
    EXPECT_NE(found.output.find("send udp udp 0.0.0.0:"), std::string::npos) << found.output;
    EXPECT_NE(found.output.find("->10.77.142.1:16601 Len:24\r\n"), std::string::npos) << found.output;
    EXPECT_NE(found.output.find("recv udp 10.77.142.1:16601->0.0.0.0:"), std::string::npos) << found.output;
    // The result line has two spaces after "code:0", and the array holds the device's sorted
    // description.
    EXPECT_NE(found.output.find("code:0  data:[{\"ip\":\"10.77.142.1\",\"model\":\"VK-SIM\",\"name\":\"sim-1\"}]\n"),
              std::string::npos)
        << found.output;

    // With no argument, or more than one, the request is the empty text: a broadcast, and no input line.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{demo}, std::vector<std::string>{demo, R"(["10.77.142.99"])", "extra"}}) {
        // The first command has no argument and the second has two. Both must broadcast and print
        // no input line.
        const privlan::Finished none = privlan::run(command);
        EXPECT_EQ(none.status, 0);
        EXPECT_EQ(none.output.find("input:"), std::string::npos) << none.output;
        EXPECT_NE(none.output.find("->255.255.255.255:16601 Len:24"), std::string::npos) << none.output;
    }
}

}  // namespace
