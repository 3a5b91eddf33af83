// vestra-discover against simulated devices on the private LAN.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/privlan.h"

namespace {

using nlohmann::json;
using privlan::Devices;

struct Outcome {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs the tool to its end, keeping its standard output and error apart.
Outcome discover(const std::vector<std::string>& args)
{
    char errPath[] = "/tmp/vestra-cli-err-XXXXXX";
    // mkstemp creates a unique file; its descriptor is closed at once, and only the name is used
    // as the shell's redirect target.
    close(mkstemp(errPath));
    // The tool path becomes $0 and the test's arguments become "$@", so they reach the tool
    // unchanged. exec replaces the shell, so the exit status is the tool's own, and 2> keeps
    // standard error out of the output that privlan::run captures.
    std::vector<std::string> argv{"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>") + errPath,
                                  privlan::requiredEnv("VESTRA_DISCOVER")};
    argv.insert(argv.end(), args.begin(), args.end());
    const privlan::Finished finished = privlan::run(argv);
    std::ifstream errFile(errPath);
    std::stringstream err;
    err << errFile.rdbuf();
    std::remove(errPath);
    // A run ended by a signal fails the test here, but its outcome is still returned to the
    // caller.
    EXPECT_TRUE(WIFEXITED(finished.status));
    return {WEXITSTATUS(finished.status), finished.output, err.str()};
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        result.push_back(line);
    }
    return result;
}

// Splits on any whitespace, so table rows compare regardless of how the columns are padded.
std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> result;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        result.push_back(word);
    }
    return result;
}

json simulated(int k)
{
    return {{"ip", "10.77.128." + std::to_string(k)}, {"model", "VK-SIM"}, {"name", "sim-" + std::to_string(k)}};
}

class Cli : public ::testing::Test {
protected:
    void SetUp() override { privlan::requirePrivateLan(); }
};

TEST_F(Cli, TableListsEveryDeviceByAddressWithTheColumnsTheyReport)
{
    Devices simulated({"--devices", "2"});
    // This body has a mac and an extra key x but no model. The expected table shows a missing
    // field as "-" and leaves unknown keys out.
    Devices door({"--device", "10.77.130.1", "--body", R"({"mac":"02:00:00:00:00:01","name":"door","x":1})"});
    const Outcome o = discover({});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    const std::vector<std::vector<std::string>> expected{
        {"ADDRESS", "NAME", "MODEL", "MAC"},
        {"10.77.128.1", "sim-1", "VK-SIM", "-"},
        {"10.77.128.2", "sim-2", "VK-SIM", "-"},
        {"10.77.130.1", "door", "-", "02:00:00:00:00:01"},
    };
    std::vector<std::vector<std::string>> table;
    for (const std::string& line : lines(o.out)) {
        table.push_back(words(line));
    }
    EXPECT_EQ(table, expected) << o.out;
    // Counts every answering device, and the default wait is 2 s.
    EXPECT_NE(o.err.find("3 device(s) answered within 2 s"), std::string::npos) << o.err;
}

TEST_F(Cli, JsonPrintsOneArraySortedByAddressNumerically)
{
    // Names follow the order given: .20 is sim-1, .3 is sim-2, .100 is sim-3. A numeric sort gives
    // .3, .20, .100, whereas a text sort would put .100 first.
    Devices devices({"--device", "10.77.128.20", "--device", "10.77.128.3", "--device", "10.77.128.100"});
    const Outcome o = discover({"--json"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    json expected = json::array();
    for (const auto& [ip, name] : {std::pair{".3", "sim-2"}, {".20", "sim-1"}, {".100", "sim-3"}}) {
        expected.push_back({{"ip", std::string("10.77.128") + ip}, {"model", "VK-SIM"}, {"name", name}});
    }
    EXPECT_EQ(json::parse(o.out), expected) << o.out;
    // The whole array is printed on a single line.
    EXPECT_EQ(lines(o.out).size(), 1u);
}

TEST_F(Cli, AddressesAreQueriedDirectlyAndOnlyAnswerersAreListed)
{
    Devices devices({"--devices", "3"});
    // No device sits at .9, yet it must still be queried; only .2 answers and is listed.
    const Outcome o = discover({"--json", "10.77.128.2", "10.77.128.9"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(json::parse(o.out), json::array({simulated(2)}));
    std::vector<std::string> destinations;
    for (const std::string& line : devices.received()) {
        destinations.push_back(line.substr(line.find("dst=") + 4, line.find(" len=") - line.find("dst=") - 4));
    }
    std::sort(destinations.begin(), destinations.end());
    EXPECT_EQ(destinations, (std::vector<std::string>{"10.77.128.2", "10.77.128.9"}));
}

// The library's trace lines go to stderr with --trace and nowhere without it;
// standard output carries only the tool's own results either way.
TEST_F(Cli, TraceLinesNeverMixIntoTheResults)
{
    Devices devices({"--devices", "2"});
    for (const bool trace : {false, true}) {
        std::vector<std::string> args{"--json"};
        if (trace) {
            args.push_back("--trace");
        }
        const Outcome o = discover(args);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(json::parse(o.out), json::array({simulated(1), simulated(2)})) << o.out;
        // A send line names the any-address the endpoint binds to; the receive line is the one for
        // device .2's answer.
        const bool sendTraced = o.err.find("send udp udp 0.0.0.0:") != std::string::npos;
        const bool receiveTraced = o.err.find("recv udp 10.77.128.2:16601->") != std::string::npos;
        EXPECT_EQ(sendTraced, trace) << o.err;
        EXPECT_EQ(receiveTraced, trace) << o.err;
    }
}

TEST_F(Cli, NoAnswerExitsOneWithAnEmptyResult)
{
    Devices devices({"--devices", "0"});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Every output mode exits 1 when nothing answered: the table and the stream print nothing, and
    // --json prints an empty array.
    for (const Case& c : std::vector<Case>{{{}, ""}, {{"--json"}, "[]\n"}, {{"--stream"}, ""}}) {
        const Outcome o = discover(c.args);
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_NE(o.err.find("no device answered within 2 s"), std::string::npos) << o.err;
    }
}

TEST_F(Cli, AnswersThatAreNotJsonObjectsAreCountedNotShown)
{
    // One body is not JSON at all and the other is valid JSON but an array, not an object; both
    // are counted on standard error and neither is listed.
    Devices notJson({"--device", "10.77.128.1", "--body", "not json"});
    Devices array({"--device", "10.77.128.2", "--body", "[1]"});
    const Outcome o = discover({"--json"});
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out, "[]\n");
    EXPECT_NE(o.err.find("2 answer(s) were not JSON objects"), std::string::npos) << o.err;
}

// Devices answer 3 s after the query: a 1 s wait misses them, a 6 s wait does not.
TEST_F(Cli, WaitSetsHowLongAnswersAreCollected)
{
    Devices devices({"--devices", "2", "--delay-ms", "3000"});
    const Outcome shortWait = discover({"--json", "--wait", "1"});
    EXPECT_EQ(shortWait.exitCode, 1);
    EXPECT_EQ(shortWait.out, "[]\n");
    EXPECT_NE(shortWait.err.find("within 1 s"), std::string::npos) << shortWait.err;

    // --wait accepts both the separate-value form and the = form.
    const Outcome longWait = discover({"--json", "--wait=6"});
    EXPECT_EQ(longWait.exitCode, 0) << longWait.err;
    EXPECT_EQ(json::parse(longWait.out), json::array({simulated(1), simulated(2)}));
}

// Each description is printed as it arrives, long before a generous wait ends.
TEST_F(Cli, StreamPrintsEachDescriptionAsItArrives)
{
    Devices devices({"--devices", "2", "--spread-ms", "200"});
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string tool = privlan::requiredEnv("VESTRA_DISCOVER");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // Only standard output goes to the pipe; standard error stays inherited.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(tool.c_str(), tool.c_str(), "--stream", "--wait", "60", static_cast<char*>(nullptr));
        // Reached only if execl fails; _exit leaves the child without running the test process's
        // exit handlers.
        _exit(127);
    }
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    std::vector<json> received;
    char line[4096];
    // Stops after two lines, or at end of file if the tool exits early; in that case fewer than
    // two results fail the comparison below.
    while (received.size() < 2 && std::fgets(line, sizeof line, out)) {
        received.push_back(json::parse(line));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::fclose(out);

    // Arrival order is not fixed, so the results are sorted by ip before comparing.
    std::sort(received.begin(), received.end(), [](const json& a, const json& b) { return a["ip"] < b["ip"]; });
    EXPECT_EQ(received, (std::vector<json>{simulated(1), simulated(2)}));
    // Well under the 60 s wait, which proves each line was printed as its answer arrived.
    EXPECT_LT(seconds, 30.0);
}

struct BadUsage {
    std::vector<std::string> args;
    std::string message;
};

class CliBadUsage : public ::testing::TestWithParam<BadUsage> {};

TEST_P(CliBadUsage, ExitsTwoWithAClearMessageAndSendsNothing)
{
    // This fixture derives from TestWithParam rather than Cli, so it makes the private-LAN check
    // itself.
    privlan::requirePrivateLan();
    Devices devices({"--devices", "1"});
    const Outcome o = discover(GetParam().args);
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("vestra-discover: " + GetParam().message), std::string::npos) << o.err;
    // The simulated device must have received no query: a usage error stops the tool before
    // anything is sent.
    EXPECT_TRUE(devices.received().empty());
}

// 300 is out of range, a three-part address and a leading zero are refused, "--" makes "--json" an
// address, and --wait rejects zero, negatives, units and a missing value.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliBadUsage,
    ::testing::Values(BadUsage{{"300.1.1.1"}, "'300.1.1.1' is not an IPv4 address"},
                      BadUsage{{"10.77.128.1", "10.77.128"}, "'10.77.128' is not an IPv4 address"},
                      BadUsage{{"10.77.128.01"}, "'10.77.128.01' is not an IPv4 address"},
                      BadUsage{{"--", "--json"}, "'--json' is not an IPv4 address"},
                      BadUsage{{"--wait", "0"}, "--wait needs a number of seconds above 0"},
                      BadUsage{{"--wait", "-1"}, "--wait needs a number of seconds above 0"},
                      BadUsage{{"--wait=2s"}, "--wait needs a number of seconds above 0"},
                      BadUsage{{"--wait"}, "--wait needs a number of seconds"},
                      BadUsage{{"--json", "--stream"}, "--json and --stream exclude each other"},
                      BadUsage{{"--all"}, "unknown option '--all'"}));

TEST_F(Cli, HelpDescribesTheToolAndSendsNothing)
{
    Devices devices({"--devices", "1"});
    const Outcome o = discover({"--help"});
    EXPECT_EQ(o.exitCode, 0);
    // rfind with position 0 only matches at the start, so this checks that the output begins with
    // the usage line.
    EXPECT_EQ(o.out.rfind("usage: vestra-discover", 0), 0u) << o.out;
    for (const char* option : {"--wait", "--json", "--stream", "--trace", "Exit status"}) {
        EXPECT_NE(o.out.find(option), std::string::npos) << option;
    }
    EXPECT_TRUE(devices.received().empty());
}

}  // namespace
