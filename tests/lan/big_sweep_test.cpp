// A host sweeps a /20 of which only 64 addresses are devices: the rest are silent
// on the link, so each of their queries waits in the kernel while its address
// resolution fails. The sweep still takes its 2 s, another thread's search is not
// held up by it, the trace names only queries that really went out, and one
// line counts those that did not. vestra-discover says how many addresses a
// sweep the pace cannot finish left unasked. (Alone on the machine: such
// sweeps take hundreds of the kernel's neighbour entries.)
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/cli.h"
#include "support/expectations.h"
#include "support/privlan.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// 10.99.16.0/20 is on the host's link; the private LAN answers address resolution
// only for the devices, 10.99.16.1 to 10.99.16.64 (scripts/privlan --device-local).
constexpr int SWEEP_DEVICES = 64;
constexpr int BROADCAST_ONLY_DEVICES = 4;  // 10.77.128.1-4, outside the sweep

std::string sweepAddress(int index)
{
    return "10.99." + std::to_string(16 + index / 256) + "." + std::to_string(index % 256);
}

std::vector<std::string> sweepTargets()
{
    std::vector<std::string> targets;
    for (int index = 1; index < 4095; ++index) {
        targets.push_back(sweepAddress(index));
    }
    return targets;
}

std::vector<std::string> simulatorArgs()
{
    std::vector<std::string> args{"--devices", std::to_string(BROADCAST_ONLY_DEVICES)};
    for (int index = 1; index <= SWEEP_DEVICES; ++index) {
        args.insert(args.end(), {"--device", sweepAddress(index)});
    }
    return args;
}

// Standard output (the trace) goes to a file for the life of the object.
class CapturedStdout {
public:
    CapturedStdout()
    {
        std::fflush(stdout);
        m_saved = dup(STDOUT_FILENO);
        const int file = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, STDOUT_FILENO);
        close(file);
    }
    ~CapturedStdout()
    {
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        close(m_saved);
        std::remove(m_path.c_str());
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    std::vector<std::string> lines()
    {
        std::fflush(stdout);
        std::ifstream file(m_path);
        return support::linesOf(file);
    }

private:
    std::string m_path = "/tmp/vestra-sweep-trace-" + std::to_string(getpid());
    int m_saved = -1;
};

// Destination and length of each send line to a sweep address.
struct SendLine {
    std::string to;
    int length;
};

std::vector<SendLine> sweepSends(const std::vector<std::string>& trace)
{
    static const std::regex send(R"(send udp udp \S+->(10\.99\.\d+\.\d+):16601 Len:(-?\d+)\r?)");
    std::vector<SendLine> sends;
    std::smatch match;
    for (const std::string& line : trace) {
        if (std::regex_match(line, match, send)) {
            sends.push_back({match[1], std::stoi(match[2])});
        }
    }
    return sends;
}

// The counts of the trace lines that tell what a search left unsent.
std::vector<std::pair<int, int>> notSentLines(const std::vector<std::string>& trace)
{
    static const std::regex notSent(R"(search: (\d+) queries not sent, (\d+) addresses never asked\r?)");
    std::vector<std::pair<int, int>> counts;
    std::smatch match;
    for (const std::string& line : trace) {
        if (std::regex_match(line, match, notSent)) {
            counts.emplace_back(std::stoi(match[1]), std::stoi(match[2]));
        }
    }
    return counts;
}

std::set<std::string> answerers(const std::string& array)
{
    std::set<std::string> ips;
    for (const auto& description : nlohmann::json::parse(array)) {
        ips.insert(description.at("ip").get<std::string>());
    }
    return ips;
}

support::Recorder broadcastCalls;

// What the test saw, gathered while the trace goes to a file (and with it
// whatever googletest would print), checked afterwards.
struct Observed {
    double asyncSeconds = 0;
    support::Outcome sweep;
    size_t sentWhenSweepEnded = 0;
    std::vector<std::pair<int, int>> notSentWhenSweepEnded;
    std::vector<SendLine> sendsASecondLater;
    std::vector<support::Call> broadcastCalls;
};

Observed sweepWithABroadcastBeside(const std::string& request)
{
    CapturedStdout trace;
    Observed seen;
    std::future<support::Outcome> sweep = std::async(std::launch::async, [&] { return support::search(request); });
    std::this_thread::sleep_for(1s);
    const Clock::time_point asyncStart = Clock::now();
    searchDeviceAsync("", support::recordTo<broadcastCalls>);
    seen.asyncSeconds = std::chrono::duration<double>(Clock::now() - asyncStart).count();
    seen.sweep = sweep.get();
    const std::vector<std::string> traceAtEnd = trace.lines();
    seen.sentWhenSweepEnded = sweepSends(traceAtEnd).size();
    seen.notSentWhenSweepEnded = notSentLines(traceAtEnd);
    seen.broadcastCalls = broadcastCalls.waitFor(BROADCAST_ONLY_DEVICES);
    std::this_thread::sleep_for(1s);
    seen.sendsASecondLater = sweepSends(trace.lines());
    return seen;
}

TEST(BigSweep, TakesItsTwoSecondsAndHoldsUpNoOtherSearch)
{
    privlan::Devices devices(simulatorArgs());
    const Observed seen = sweepWithABroadcastBeside(nlohmann::json(sweepTargets()).dump());
    std::fprintf(stderr, "the sweep sent %zu of its 4,094 queries and took %.2f s\n", seen.sendsASecondLater.size(),
                 seen.sweep.seconds);
    for (const auto& [queries, addresses] : seen.notSentWhenSweepEnded) {
        std::fprintf(stderr, "traced: search: %d queries not sent, %d addresses never asked\n", queries, addresses);
    }

    // Generous bounds: held up, the call would wait out the sweep's last second,
    // and the sweep all its sends (tens of seconds at the pace).
    EXPECT_LT(seen.asyncSeconds, 0.6) << "searchDeviceAsync waited for the sweep's sends";
    EXPECT_LT(seen.sweep.seconds, 10.0);
    ASSERT_EQ(seen.sweep.code, 0) << seen.sweep.data;
    std::set<std::string> expected;
    for (int index = 1; index <= SWEEP_DEVICES; ++index) {
        expected.insert(sweepAddress(index));
    }
    EXPECT_EQ(answerers(seen.sweep.data), expected);

    std::set<std::string> broadcastAnswerers;
    for (const support::Call& call : seen.broadcastCalls) {
        broadcastAnswerers.insert(nlohmann::json::parse(call.data).at("ip").get<std::string>());
    }
    for (int k = 1; k <= BROADCAST_ONLY_DEVICES; ++k) {
        EXPECT_EQ(broadcastAnswerers.count("10.77.128." + std::to_string(k)), 1u) << "device " << k;
    }

    // The queries the sweep had not sent when it ended are dropped, and one line,
    // there before searchDevice returned, counts them; one may have been on its
    // way, sent and not counted.
    const std::vector<SendLine>& sends = seen.sendsASecondLater;
    EXPECT_LE(sends.size(), seen.sentWhenSweepEnded + 1) << "queries went out after the sweep ended";
    EXPECT_LT(sends.size(), 4094u);
    ASSERT_EQ(seen.notSentWhenSweepEnded.size(), 1u) << "no line, or more than one, counts the queries not sent";
    const auto [notSent, neverAsked] = seen.notSentWhenSweepEnded[0];
    EXPECT_EQ(notSent, neverAsked) << "searchDevice asks each address once";
    EXPECT_EQ(size_t(notSent) + sends.size(), 4094u);
    std::set<std::string> tracedToDevices;
    for (const SendLine& send : sends) {
        EXPECT_EQ(send.length, 24) << send.to;
        if (expected.count(send.to)) {
            tracedToDevices.insert(send.to);
        }
    }
    // Every query traced as sent to a device reached it, and no other did.
    std::set<std::string> seenByDevices;
    for (const std::string& line : devices.received()) {
        const std::string to = line.substr(line.find("dst=") + 4, line.find(" len=") - line.find("dst=") - 4);
        if (expected.count(to)) {
            seenByDevices.insert(to);
        }
    }
    EXPECT_EQ(tracedToDevices, seenByDevices);
}

// A block larger than the query pace can ask within the time-out (384
// addresses wait for resolution at once, 3.5 s each unless they answer;
// 10.77.132.0/22 resolves, and nothing there answers): the tool says how many
// addresses it never asked, and those and the ones its trace shows asked make
// up the whole block.
TEST(BigSweep, TheToolSaysHowManyAddressesItDidNotAsk)
{
    privlan::Devices devices({"--devices", "2"});
    const cli::Outcome o = cli::discover({"--json", "--trace", "--timeout", "1", "--repeat", "1", "10.77.132.0/22"});
    EXPECT_EQ(o.exitCode, 1) << o.err.substr(0, 2000);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(o.err, match, std::regex(R"((^|\n)(\d+) addresses not asked\n)")))
        << o.err.substr(o.err.size() > 2000 ? o.err.size() - 2000 : 0);
    const size_t notAsked = std::stoul(match[2]);
    std::istringstream err(o.err);
    std::set<std::string> asked;
    static const std::regex send(R"(send udp udp \S+->(10\.77\.13[2-5]\.\d+):16601 Len:\d+\r?)");
    for (std::string line; std::getline(err, line);) {
        if (std::regex_match(line, match, send)) {
            asked.insert(match[1]);
        }
    }
    std::fprintf(stderr, "vestra-discover asked %zu of 1,022 addresses and printed: %zu addresses not asked\n",
                 asked.size(), notAsked);
    EXPECT_GT(notAsked, 0u);
    EXPECT_EQ(asked.size() + notAsked, 1022u);
}

}  // namespace
