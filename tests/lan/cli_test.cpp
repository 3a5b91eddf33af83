// vestra-discover against simulated devices on the private LAN.
#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/cli.h"
#include "support/expectations.h"
#include "support/privlan.h"
#include "support/text.h"

namespace {

using nlohmann::json;
using privlan::Devices;

using cli::destinations;
using cli::discover;
using cli::finish;
using cli::Outcome;
using cli::readAll;
using cli::Running;
using cli::start;

// Parses the description simulated device k gives at 10.77.128.k, so tests compare JSON values
// rather than text and spacing or key order cannot make them differ.
json simulated(int k)
{
    return json::parse(support::simulatedDescription("10.77.128." + std::to_string(k), k));
}

// The queries the devices saw for these last numbers in 10.77.128.0/24: one to
// each that answers (1 up to answering), the default repeat to each silent one.
std::vector<std::string> queriesTo(const std::vector<std::string>& lastNumbers, int answering)
{
    // Builds the destinations the devices should have seen, one entry per datagram.
    std::vector<std::string> queries;
    for (const std::string& last : lastNumbers) {
        const int k = std::stoi(last);
        queries.insert(queries.end(), k >= 1 && k <= answering ? 1 : cli::DEFAULT_QUERIES, "10.77.128." + last);
    }
    // Sorting lets lastNumbers come in any order and puts the repeats of one address next to each
    // other.
    std::sort(queries.begin(), queries.end());
    return queries;
}

using Cli = ::testing::Test;

TEST_F(Cli, TableListsEveryDeviceByAddressWithTheColumnsTheyReport)
{
    Devices simulated({"--devices", "2"});
    Devices door({"--device", "10.77.130.1", "--body", R"({"mac":"02:00:00:00:00:01","name":"door","x":1})"});
    const Outcome o = discover({});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    // A field a device does not report shows as "-": the simulated devices carry no MAC and the
    // door has no model. The door's extra key "x" gets no column.
    const std::vector<std::vector<std::string>> expected{
        {"ADDRESS", "NAME", "MODEL", "MAC"},
        {"10.77.128.1", "sim-1", "VK-SIM", "-"},
        {"10.77.128.2", "sim-2", "VK-SIM", "-"},
        {"10.77.130.1", "door", "-", "02:00:00:00:00:01"},
    };
    std::vector<std::vector<std::string>> table;
    // Splitting each row into words compares cells without depending on the column padding.
    for (const std::string& line : support::linesOf(o.out)) {
        table.push_back(support::words(line));
    }
    EXPECT_EQ(table, expected) << o.out;
    // The default wait of 2 s appears in the summary that goes to stderr.
    EXPECT_NE(o.err.find("3 device(s) answered within 2 s"), std::string::npos) << o.err;
}

TEST_F(Cli, JsonPrintsOneArraySortedByAddressNumerically)
{
    // The devices are listed out of order on purpose.
    Devices devices({"--device", "10.77.128.20", "--device", "10.77.128.3", "--device", "10.77.128.100"});
    const Outcome o = discover({"--json"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    json expected = json::array();
    // Numeric order puts .3 before .20 before .100; a text sort would put .100 first. Each k is
    // the device's position among the --device flags, so .20 is 1.
    for (const auto& [ip, k] : {std::pair{".3", 2}, {".20", 1}, {".100", 3}}) {
        expected.push_back(json::parse(support::simulatedDescription(std::string("10.77.128") + ip, k)));
    }
    EXPECT_EQ(json::parse(o.out), expected) << o.out;
    // The whole array fits on one line.
    EXPECT_EQ(support::linesOf(o.out).size(), 1u);
}

TEST_F(Cli, AddressesAreQueriedDirectlyAndOnlyAnswerersAreListed)
{
    Devices devices({"--devices", "3"});
    // Devices 1 and 3 exist but are not named, so they get no query and are not listed. Nothing
    // sits at .9, so it only adds queries.
    const Outcome o = discover({"--json", "10.77.128.2", "10.77.128.9"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(json::parse(o.out), json::array({simulated(2)}));
    // .2 gets one query and .9 gets the default repeat, as queriesTo describes.
    EXPECT_EQ(destinations(devices), queriesTo({"2", "9"}, 3));
}

struct TargetCase {
    std::vector<std::string> targets;
    // Each address the targets expand to appears once, in ascending order.
    std::vector<std::string> queried;  // last numbers in 10.77.128.0/24
};

class CliTargets : public ::testing::TestWithParam<TargetCase> {};

// Blocks and ranges become directed queries, one per address and more to those
// that stay silent; the devices at 10.77.128.1-3 answer those that reach them.
TEST_P(CliTargets, EachAddressIsQueriedAndAnswerersAreListed)
{
    Devices devices({"--devices", "3"});
    std::vector<std::string> args{"--json"};
    // The targets follow --json as positional arguments.
    args.insert(args.end(), GetParam().targets.begin(), GetParam().targets.end());
    const Outcome o = discover(args);
    json answered = json::array();
    // Builds the expected array in the order of queried, which matches the tool's numeric sort
    // because every case lists its numbers ascending.
    for (const std::string& last : GetParam().queried) {
        if (std::stoi(last) >= 1 && std::stoi(last) <= 3) {
            answered.push_back(simulated(std::stoi(last)));
        }
    }
    EXPECT_EQ(destinations(devices), queriesTo(GetParam().queried, 3));
    EXPECT_EQ(json::parse(o.out), answered) << o.err;
    // A search where nobody answers exits 1, as in the 7-8 case.
    EXPECT_EQ(o.exitCode, answered.empty() ? 1 : 0) << o.err;
}

// A /30 yields only .1 and .2, leaving out its first and last address. A /31 keeps both of its
// addresses. Overlapping targets are queried once per address. In 7-8 nothing answers.
INSTANTIATE_TEST_SUITE_P(Cli, CliTargets,
                         ::testing::Values(TargetCase{{"10.77.128.0/30"}, {"1", "2"}},
                                           TargetCase{{"10.77.128.3-6"}, {"3", "4", "5", "6"}},
                                           TargetCase{{"10.77.128.9/32", "10.77.128.2/31"}, {"2", "3", "9"}},
                                           TargetCase{{"10.77.128.2", "10.77.128.0/30", "10.77.128.1-2"}, {"1", "2"}},
                                           TargetCase{{"10.77.128.7-8"}, {"7", "8"}}));

// A /24 stays well below the kernel's neighbour table limit (1024 entries by
// default), in which every unicast destination on the link takes a place.
TEST_F(Cli, AWholeSlash24GoesOutAsOneSearch)
{
    Devices devices({"--devices", "2"});
    // The /24 is named together with a range in another block.
    const Outcome o = discover({"--json", "10.77.129.0/24", "10.77.128.1-2"});
    EXPECT_EQ(o.exitCode, 0) << o.err;
    EXPECT_EQ(json::parse(o.out), json::array({simulated(1), simulated(2)}));
    const std::vector<std::string> seen = destinations(devices);
    // 2 answering devices get one query each; the other 254 hosts of the /24 (0 and 255 excluded)
    // get cli::DEFAULT_QUERIES each.
    EXPECT_EQ(seen.size(), 2 + 254 * cli::DEFAULT_QUERIES);
    // 2 + 254 = 256 distinct addresses, so no address is skipped or queried twice across the two
    // targets.
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), 256u);
}

// The library's trace lines go to stderr with --trace and nowhere without it;
// standard output carries only the tool's own results either way.
TEST_F(Cli, TraceLinesNeverMixIntoTheResults)
{
    Devices devices({"--devices", "2"});
    // Runs the same search without and then with --trace against the same devices.
    for (const bool trace : {false, true}) {
        std::vector<std::string> args{"--json"};
        if (trace) {
            args.push_back("--trace");
        }
        const Outcome o = discover(args);
        EXPECT_EQ(o.exitCode, 0) << o.err;
        // The results are identical either way, so no trace text reached stdout.
        EXPECT_EQ(json::parse(o.out), json::array({simulated(1), simulated(2)})) << o.out;
        // These are the trace texts the library writes for a send and for a reply from device 2.
        // They must appear exactly when --trace is given.
        const bool sendTraced = o.err.find("send udp udp 0.0.0.0:") != std::string::npos;
        const bool receiveTraced = o.err.find("recv udp 10.77.128.2:16601->") != std::string::npos;
        EXPECT_EQ(sendTraced, trace) << o.err;
        EXPECT_EQ(receiveTraced, trace) << o.err;
    }
}

TEST_F(Cli, NoAnswerExitsOneWithAnEmptyResult)
{
    // With no devices, every output mode is checked for an empty answer.
    Devices devices({"--devices", "0"});
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // The table and --stream print nothing, while --json still prints an empty array; every mode
    // exits 1.
    for (const Case& c : std::vector<Case>{{{}, ""}, {{"--json"}, "[]\n"}, {{"--stream"}, ""}}) {
        const Outcome o = discover(c.args);
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_NE(o.err.find("no device answered within 2 s"), std::string::npos) << o.err;
    }
}

// A host whose sandbox allows no socket learns that nothing went out, which an
// empty LAN (exit 1) would not tell it.
TEST_F(Cli, WithNoSocketToBeHadExitsThreeAndSendsNothing)
{
    Devices devices({"--devices", "2"});
    // The preloaded library named by VESTRA_NO_SOCKETS is set only for this one child. It is
    // removed again right after, so later children in this process open sockets normally.
    setenv("LD_PRELOAD", privlan::requiredEnv("VESTRA_NO_SOCKETS").c_str(), 1);
    const Outcome o = discover({"--json"});
    unsetenv("LD_PRELOAD");
    // Exit 3 keeps "nothing could be sent" apart from exit 1, which means nothing answered.
    EXPECT_EQ(o.exitCode, 3);
    EXPECT_EQ(o.out, "");
    EXPECT_NE(o.err.find("No network socket could be opened (code 35)"), std::string::npos) << o.err;
    // No datagram reached the devices.
    EXPECT_TRUE(devices.received().empty());
}

TEST_F(Cli, AnswersThatAreNotJsonObjectsAreCountedNotShown)
{
    // Both devices answer, one with text that is not JSON and one with a JSON array.
    Devices notJson({"--device", "10.77.128.1", "--body", "not json"});
    Devices array({"--device", "10.77.128.2", "--body", "[1]"});
    const Outcome o = discover({"--json"});
    // Neither answer is a JSON object, so nothing is listed and the exit status is 1, as for no
    // answer.
    EXPECT_EQ(o.exitCode, 1);
    EXPECT_EQ(o.out, "[]\n");
    EXPECT_NE(o.err.find("2 answer(s) were not JSON objects"), std::string::npos) << o.err;
}

// Devices answer 3 s after the query: a 1 s wait misses them, a 6 s wait does not.
TEST_F(Cli, WaitSetsHowLongAnswersAreCollected)
{
    // Every device delays its answer by 3000 ms.
    Devices devices({"--devices", "2", "--delay-ms", "3000"});
    // The separate form "--wait 1" is used here.
    const Outcome shortWait = discover({"--json", "--wait", "1"});
    EXPECT_EQ(shortWait.exitCode, 1);
    EXPECT_EQ(shortWait.out, "[]\n");
    EXPECT_NE(shortWait.err.find("within 1 s"), std::string::npos) << shortWait.err;

    // The joined form "--wait=6" is accepted too.
    const Outcome longWait = discover({"--json", "--wait=6"});
    EXPECT_EQ(longWait.exitCode, 0) << longWait.err;
    EXPECT_EQ(json::parse(longWait.out), json::array({simulated(1), simulated(2)}));
}

// Each description is printed as it arrives, long before a generous wait ends.
TEST_F(Cli, StreamPrintsEachDescriptionAsItArrives)
{
    // The devices answer spread over 200 ms.
    Devices devices({"--devices", "2", "--spread-ms", "200"});
    // The tool is forked and execed directly, because discover returns only after the tool exits,
    // and here stdout must be read while it still waits.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string tool = privlan::requiredEnv("VESTRA_DISCOVER");
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        // The child's stdout goes into the pipe.
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(tool.c_str(), tool.c_str(), "--stream", "--wait", "60", static_cast<char*>(nullptr));
        // Exit status 127 is used only if exec fails; _exit leaves the parent's test state alone
        // in the child.
        _exit(127);
    }
    // The parent closes its copy of the write end, so fgets sees end of file if the tool exits
    // early.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    std::vector<json> received;
    char line[4096];
    // Reading stops after two lines, or at end of file.
    while (received.size() < 2 && std::fgets(line, sizeof line, out)) {
        received.push_back(json::parse(line));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The tool would wait 60 s, so it is stopped once both lines are in.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::fclose(out);

    // Arrival order varies with the spread, so the lines are sorted by address before comparing.
    std::sort(received.begin(), received.end(), [](const json& a, const json& b) { return a["ip"] < b["ip"]; });
    EXPECT_EQ(received, (std::vector<json>{simulated(1), simulated(2)}));
    // 30 s is half the 60 s wait, so both lines came before the wait ended.
    EXPECT_LT(seconds, 30.0);
}

struct BadUsage {
    std::vector<std::string> args;
    std::string message;
};

class CliBadUsage : public ::testing::TestWithParam<BadUsage> {};

TEST_P(CliBadUsage, ExitsTwoWithAClearMessageAndSendsNothing)
{
    Devices devices({"--devices", "1"});
    const Outcome o = discover(GetParam().args);
    // Bad usage exits 2, distinct from 1 (no answer) and 3 (no socket).
    EXPECT_EQ(o.exitCode, 2);
    EXPECT_EQ(o.out, "");
    // Each message starts with the tool's name.
    EXPECT_NE(o.err.find("vestra-discover: " + GetParam().message), std::string::npos) << o.err;
    // The arguments are rejected before any datagram goes out.
    EXPECT_TRUE(devices.received().empty());
}

// Leading zeros are rejected, and so is a truncated address. After "--", "--json" counts as a
// target. A unit suffix is not a number. A block larger than /16 and a descending range are
// refused. Two /16s come to 131072 addresses, over the 65536 limit. --repeat's message quotes the
// value it got. --watch rejects a --gone-after of 0 and refuses --json.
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
                      BadUsage{{"10.77.0.0/15"}, "'10.77.0.0/15' is too large: a block may be at most a /16"},
                      BadUsage{{"10.77.128.0/33"}, "'10.77.128.0/33' is not a CIDR block"},
                      BadUsage{{"10.77.128.9-3"}, "'10.77.128.9-3' is not a range"},
                      BadUsage{{"10.76.0.0/16", "10.77.0.0/16"}, "the targets name more than 65536 addresses"},
                      BadUsage{{"--all"}, "unknown option '--all'"},
                      BadUsage{{"-t", "0"}, "--timeout needs a number of seconds above 0"},
                      BadUsage{{"--timeout=x"}, "--timeout needs a number of seconds above 0"},
                      BadUsage{{"-r", "0"}, "--repeat needs a whole number from 1 to 64, got '0'"},
                      BadUsage{{"--repeat=65"}, "--repeat needs a whole number from 1 to 64, got '65'"},
                      BadUsage{{"-r"}, "--repeat needs a number of queries"},
                      BadUsage{{"-w", "--gone-after", "0"}, "--gone-after needs a whole number from 1 to 64"},
                      BadUsage{{"-w", "-j"}, "--watch prints a line per change: use --stream"},
                      BadUsage{{"-f", "/nonexistent/targets"}, "cannot read the target file '/nonexistent/targets'"},
                      BadUsage{{"-x"}, "unknown option '-x'"}));

// "/?" is the Windows way to ask; elsewhere it cannot be a target either.
TEST_F(Cli, HelpDescribesTheToolAndSendsNothing)
{
    Devices devices({"--devices", "1"});
    for (const char* ask : {"--help", "-h", "/?"}) {
        // A target next to the help flag does not start a search.
        const Outcome o = discover({ask, "10.77.128.1"});
        EXPECT_EQ(o.exitCode, 0) << ask;
        // rfind with position 0 checks that the text starts with the usage line.
        EXPECT_EQ(o.out.rfind("usage: vestra-discover", 0), 0u) << o.out;
        // Every option and each key phrase must be described somewhere in the help text.
        for (const char* option :
             {"--wait", "--timeout", "--repeat", "--file", "--watch", "--gone-after", "--quiet", "--json", "--stream",
              "--trace", "--version", "--interface", "queries leave only there", "CIDR", "Ctrl-C", "SIGTERM",
              "4 queries and gets 4 replies per device", "Exit status"}) {
            EXPECT_NE(o.out.find(option), std::string::npos) << option;
        }
    }
    EXPECT_TRUE(devices.received().empty());
}

TEST_F(Cli, VersionPrintsTheLibraryVersionAndSendsNothing)
{
    Devices devices({"--devices", "1"});
    const Outcome o = discover({"--version"});
    EXPECT_EQ(o.exitCode, 0);
    // VESTRA_KIT_VERSION is taken from the build; stderr stays empty.
    EXPECT_EQ(o.out, std::string("vestra-discover ") + VESTRA_KIT_VERSION + "\n");
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(devices.received().empty());
}

// What a terminal shows on its last line: each carriage return starts it over.
std::string visibleLastLine(const std::string& text)
{
    // Replays the text the way a terminal moves its cursor.
    std::string line;
    size_t column = 0;
    for (char c : text) {
        if (c == '\r') {
            // A carriage return goes back to column 0 without erasing, so "ab\rc" shows as "cb".
            column = 0;
        } else if (c == '\n') {
            line.clear();
            column = 0;
        } else {
            // Characters overwrite what is already under the cursor and extend the line past its
            // end.
            if (column < line.size()) {
                line[column] = c;
            } else {
                line += c;
            }
            ++column;
        }
    }
    return line;
}

// With a terminal on stderr, a line there counts the devices while the search
// waits and is gone at the end; results still go to stdout alone.
TEST_F(Cli, ProgressLineOnlyOnATerminalAndErasedAtTheEnd)
{
    Devices devices({"--devices", "2"});
    int master = -1;
    int slave = -1;
    // The pseudo-terminal makes the tool's stderr a terminal, while stdout stays a plain pipe.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string tool = privlan::requiredEnv("VESTRA_DISCOVER");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        // Only stderr goes to the terminal side.
        dup2(slave, STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(master);
        close(slave);
        execl(tool.c_str(), tool.c_str(), "--json", "--wait", "1.5", static_cast<char*>(nullptr));
        _exit(127);
    }
    close(out[1]);
    // The parent closes the slave, so reads on the master fail once the child's copy closes too,
    // which ends readAll.
    close(slave);
    std::string terminal;
    // The terminal is read on its own thread while the pipe is read here, so neither fills while
    // the other is being drained.
    std::thread reader([&] { terminal = readAll(master); });  // ends with EIO once the tool has exited
    const std::string results = readAll(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    reader.join();
    close(out[0]);
    close(master);

    // The pty text is printed if the tool failed, to show what it wrote.
    EXPECT_EQ(WEXITSTATUS(status), 0) << terminal;
    EXPECT_EQ(json::parse(results), json::array({simulated(1), simulated(2)}));
    // How many devices the first line counts depends on how soon they answer.
    EXPECT_TRUE(std::regex_search(terminal, std::regex("\r[0-2] devices?, 1\\.[0-9] s left"))) << terminal;
    // A later progress line counts both devices, with under 2 s left.
    EXPECT_TRUE(std::regex_search(terminal, std::regex("\r2 devices, [01]\\.[0-9] s left"))) << terminal;
    // The progress line was overwritten with spaces, so the last visible line is blank or empty.
    EXPECT_EQ(visibleLastLine(terminal).find_first_not_of(' '), std::string::npos) << terminal;

    // discover gives stderr no terminal, so no progress line and no carriage return appear.
    const Outcome withoutTerminal = discover({"--json", "--wait", "1.5"});
    EXPECT_EQ(withoutTerminal.exitCode, 0);
    EXPECT_EQ(withoutTerminal.err.find("left"), std::string::npos) << withoutTerminal.err;
    EXPECT_EQ(withoutTerminal.err.find('\r'), std::string::npos) << withoutTerminal.err;
}

struct Stop {
    int signal;
    int exitCode;
    const char* word;
};

// Ctrl-C or SIGTERM during a long wait prints the devices found so far and
// exits 128 + the signal's number.
TEST_F(Cli, InterruptPrintsWhatWasFoundAndExits130)
{
    // SIGINT is 2 and SIGTERM is 15, giving 130 and 143.
    for (const Stop stop : {Stop{SIGINT, 130, "interrupted"}, Stop{SIGTERM, 143, "terminated"}})
        for (const bool asJson : {true, false}) {
            // Each signal and format gets fresh devices and a fresh tool.
            Devices devices({"--devices", "2"});
            // --trace is needed for arrived() to see the reply lines in the stderr file.
            std::vector<std::string> args{"--wait", "60", "--trace"};
            if (asJson) {
                args.push_back("--json");
            }
            const Running running = start(args);
            // Both answers have arrived (the trace says so, however busy the
            // machine); a second more is plenty for their callbacks.
            const auto arrived = [&running] {
                // The stderr file is reread in full on each poll.
                std::ifstream err(running.errPath);
                const std::string trace((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
                return trace.find("recv udp 10.77.128.1:") != std::string::npos &&
                       trace.find("recv udp 10.77.128.2:") != std::string::npos;
            };
            // Polling at 100 ms for up to 600 rounds gives up after about 60 s, the same as the
            // wait.
            for (int i = 0; i < 600 && !arrived(); ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
            kill(running.pid, stop.signal);
            const Outcome o = finish(running);

            EXPECT_EQ(o.exitCode, stop.exitCode) << o.err;
            if (asJson) {
                EXPECT_EQ(json::parse(o.out), json::array({simulated(1), simulated(2)}));
            } else {
                // The table has a header and two rows.
                EXPECT_EQ(support::linesOf(o.out).size(), 3u) << o.out;
                EXPECT_NE(o.out.find("10.77.128.2"), std::string::npos) << o.out;
            }
            // The stderr message names the signal and the count found so far.
            EXPECT_NE(o.err.find(std::string(stop.word) + "; 2 device(s) answered so far"), std::string::npos) << o.err;
        }
}

// Targets come from files as well as the command line, and "-" reads standard input.
TEST_F(Cli, TargetsAreReadFromAFileOrStandardInput)
{
    char path[] = "/tmp/vestra-cli-targets-XXXXXX";
    // mkstemp creates a unique file, and only its name is kept; the descriptor is closed at once.
    close(mkstemp(path));
    // The file holds comment lines, a trailing comment, two targets on one line, a blank line and
    // a range.
    std::ofstream(path) << "# door and hall\n10.77.128.2  10.77.128.7 # hall\n\n10.77.128.3-4\n";
    for (const bool fromStdin : {false, true}) {
        Devices devices({"--devices", "3"});
        // One target comes from the command line and the rest from the file, read either by name
        // or through "-".
        const std::vector<std::string> args{"-j", "10.77.128.1", "-f", fromStdin ? "-" : path};
        // Only when reading "-" is the file handed to start as its second argument.
        const Outcome o = finish(start(args, fromStdin ? path : ""));
        EXPECT_EQ(o.exitCode, 0) << o.err;
        EXPECT_EQ(json::parse(o.out), json::array({simulated(1), simulated(2), simulated(3)})) << o.out;
        // The union is 1, 2, 3, 4 and 7. Devices 1 to 3 answer their single query; 4 and 7 get the
        // default repeat.
        EXPECT_EQ(destinations(devices), queriesTo({"1", "2", "3", "4", "7"}, 3));
    }
    std::remove(path);
}

// --quiet leaves the results and the exit status as they were, and stderr empty.
TEST_F(Cli, QuietPrintsResultsOnly)
{
    Devices devices({"--devices", "2"});
    // -t 1 keeps both searches short.
    const Outcome loud = discover({"-t", "1"});
    const Outcome quiet = discover({"-q", "-t", "1"});
    EXPECT_EQ(quiet.exitCode, 0);
    // --quiet prints the same table of a header and two rows.
    EXPECT_EQ(quiet.out, loud.out);
    EXPECT_EQ(support::linesOf(quiet.out).size(), 3u) << quiet.out;
    EXPECT_NE(loud.err, "");
    EXPECT_EQ(quiet.err, "");

    const Outcome none = discover({"--quiet", "-t", "0.5", "10.77.128.9"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_EQ(none.err, "");
}

// The next line the tool prints, waiting at most the seconds given; "" at the end.
std::string nextLine(int fd, double seconds)
{
    // Reads one byte at a time, so nothing past the newline is taken from fd; the following line
    // stays there for the next call.
    std::string line;
    // The deadline covers the whole line, not each byte.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (char c = 0; c != '\n';) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{fd, POLLIN, 0};
        // A timeout, a poll failure or end of file (read returns 0) returns what has been read so
        // far, possibly "".
        if (left.count() <= 0 || poll(&ready, 1, int(left.count())) != 1 || read(fd, &c, 1) != 1) {
            return line;
        }
        line += c;
    }
    return line;
}

// Devices come, change and go while --watch searches every second; a device is
// gone after missing three rounds. Ctrl-C ends the watch with status 0.
TEST_F(Cli, WatchPrintsALineAsDevicesComeChangeAndGo)
{
    const double waitForLine = 20;  // generous: a line comes within a round or three
    // The optional lets the test start a device set with emplace and stop it with reset at chosen
    // moments.
    std::optional<Devices> first(std::in_place, std::vector<std::string>{"--device", "10.77.128.1"});
    // -t 1 makes each round one second, and --gone-after 3 drops a device after three silent
    // rounds.
    const Running running = start({"--watch", "-t", "1", "--gone-after", "3"});
    EXPECT_EQ(nextLine(running.out, waitForLine), "+ 10.77.128.1 name=sim-1 model=VK-SIM\n");

    std::optional<Devices> second(std::in_place, std::vector<std::string>{"--device", "10.77.128.2"});
    // The device is named sim-1 because it is the first device of its own Devices instance.
    EXPECT_EQ(nextLine(running.out, waitForLine), "+ 10.77.128.2 name=sim-1 model=VK-SIM\n");

    // A new device at the same address answers differently within the two rounds.
    second.reset();
    // The new body has only a name, so the change line shows only name=door.
    second.emplace(std::vector<std::string>{"--device", "10.77.128.2", "--body", R"({"name":"door"})"});
    EXPECT_EQ(nextLine(running.out, waitForLine), "~ 10.77.128.2 name=door\n");

    // After three rounds without device 1's answer, the watch reports it gone.
    first.reset();
    EXPECT_EQ(nextLine(running.out, waitForLine), "- 10.77.128.1\n");

    // In watch mode SIGINT ends with 0, where a search exits 130.
    kill(running.pid, SIGINT);
    const Outcome o = finish(running);
    EXPECT_EQ(o.exitCode, 0) << o.err;
    // Every expected line was already read through running.out.
    EXPECT_EQ(o.out, "") << o.out;  // nothing changed meanwhile
}

// With --stream each change is one JSON line; SIGTERM ends the watch too.
TEST_F(Cli, WatchStreamPrintsJsonLines)
{
    Devices devices({"--devices", "1"});
    const Running running = start({"-w", "-s", "-t", "1"});
    const std::string line = nextLine(running.out, 20);
    // A timed-out read compares null and fails the check rather than throwing from parse.
    EXPECT_EQ(json::parse(line.empty() ? "null" : line),
              (json{{"change", "added"}, {"ip", "10.77.128.1"}, {"device", simulated(1)}}));
    // SIGTERM also ends the watch with 0, where a search exits 143.
    kill(running.pid, SIGTERM);
    EXPECT_EQ(finish(running).exitCode, 0);
}

}  // namespace
