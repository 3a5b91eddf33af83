// Trace lines never hold up a search, whatever the host's standard output does:
// a pipe nobody reads or reads late, another thread holding its stdio lock, a
// memory stream, a host that closes it. Every line on it is whole, the host's
// too, and every trace line is there or counted. With a stream that keeps up,
// every line is there, in its place between the host's own output. The host is
// tests/hosts/trace_stream_host.c.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <numeric>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/privlan.h"

namespace {

constexpr int DEVICES = 50;
// A search collects for 2 s; one that took longer than this waited for something.
constexpr long SEARCH_BOUND_MS = 4000;

std::string readFile(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The host, with its standard output a pipe that the test reads only when it
// chooses, its report (standard error) in a file, and its standard input a pipe.
class Host {
public:
    Host(const std::vector<std::string>& args, int pipeBytes = 0)
    {
        char path[] = "/tmp/vestra-trace-report-XXXXXX";
        close(mkstemp(path));
        m_reportPath = path;
        int out[2];
        int in[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) {
            privlan::fail("trace_stream_test", "no pipe");
        }
        if (pipeBytes > 0) {
            fcntl(out[1], F_SETPIPE_SZ, pipeBytes);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 2, m_reportPath.c_str(), O_WRONLY | O_TRUNC, 0);
        std::vector<std::string> argv{privlan::requiredEnv("VESTRA_TRACE_STREAM_HOST")};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> pointers;
        for (std::string& arg : argv) {
            pointers.push_back(arg.data());
        }
        pointers.push_back(nullptr);
        if (posix_spawn(&m_pid, pointers[0], &actions, nullptr, pointers.data(), environ) != 0) {
            privlan::fail("trace_stream_test", "cannot start " + argv[0]);
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        m_input = in[1];
        m_output = out[0];
    }

    ~Host()
    {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        close(m_input);
        close(m_output);
        std::remove(m_reportPath.c_str());
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    std::string report() const { return readFile(m_reportPath); }

    // False when the report has no such line within limit.
    bool waitForReport(const std::string& line, std::chrono::seconds limit) const
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (("\n" + report()).find("\n" + line + "\n") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Lets a host that waits on its standard input go on.
    void release() const { (void)!write(m_input, "go\n", 3); }

    // Reads standard output to its end.
    void readToEnd(std::string& output) const
    {
        char buffer[65536];
        for (ssize_t n; (n = read(m_output, buffer, sizeof(buffer))) > 0;) {
            output.append(buffer, size_t(n));
        }
    }

    // Reads standard output to its end and waits for the host; the exit status.
    int finish(std::string& output)
    {
        readToEnd(output);
        int status = -1;
        waitpid(m_pid, &status, 0);
        m_pid = -1;
        return status;
    }

private:
    pid_t m_pid = -1;
    int m_input = -1;
    int m_output = -1;
    std::string m_reportPath;
};

struct Call {
    long milliseconds;
    int devices;
};

// The report's "call K: MS ms, N devices" lines, in order.
std::vector<Call> callsIn(const std::string& report)
{
    std::vector<Call> calls;
    const std::regex line("call (\\d+): (\\d+) ms, (\\d+) devices");
    for (std::sregex_iterator i(report.begin(), report.end(), line), end; i != end; ++i) {
        calls.push_back({std::stol((*i)[2]), std::stoi((*i)[3])});
    }
    return calls;
}

void expectEverySearchOnTimeWithAllDevices(const std::string& report, size_t count)
{
    const std::vector<Call> calls = callsIn(report);
    ASSERT_EQ(calls.size(), count) << report;
    for (size_t k = 0; k < calls.size(); ++k) {
        EXPECT_LT(calls[k].milliseconds, SEARCH_BOUND_MS) << "call " << k + 1;
        EXPECT_EQ(calls[k].devices, DEVICES) << "call " << k + 1;
    }
}

// The lines on a stream: the library's (today's texts, each whole, and the
// notices of lines dropped) and those the host's own predicate accepts. Anything
// else is counted as foreign.
struct TraceLines {
    int sends = 0;
    int receives = 0;
    std::vector<long> dropped;  // one entry per notice
    int host = 0;
    int foreign = 0;
    bool lastIsNotice = false;

    long accounted() const { return sends + receives + std::accumulate(dropped.begin(), dropped.end(), 0L); }
};

using HostLine = std::function<bool(const std::string&)>;

TraceLines traceLinesIn(
    const std::string& text, const HostLine& isHostLine = [](const std::string&) { return false; })
{
    static const std::regex send("send udp udp 0\\.0\\.0\\.0:\\d+->255\\.255\\.255\\.255:16601 Len:\\d+\r");
    static const std::regex receive("recv udp 10\\.77\\.\\d+\\.\\d+:16601->0\\.0\\.0\\.0:\\d+ Len:\\d+\r");
    static const std::regex notice("trace: (\\d+) lines dropped\r");
    // Longer lines are no trace line: spares the regex a host's long line.
    constexpr size_t LONGEST_TRACE_LINE = 128;
    TraceLines lines;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start);
        const bool traceSized = line.size() < LONGEST_TRACE_LINE;
        std::smatch count;
        lines.lastIsNotice = traceSized && std::regex_match(line, count, notice);
        if (lines.lastIsNotice) {
            lines.dropped.push_back(std::stol(count[1]));
        } else if (traceSized && std::regex_match(line, send)) {
            ++lines.sends;
        } else if (traceSized && std::regex_match(line, receive)) {
            ++lines.receives;
        } else if (isHostLine(line)) {
            ++lines.host;
        } else {
            ++lines.foreign;
        }
    }
    lines.foreign += start != text.size();  // a piece of a line at the end
    return lines;
}

// The first broken line and what follows it, for a failure's message.
std::string firstForeignLine(const std::string& text, const HostLine& isHostLine)
{
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = text.substr(start, end - start + 1);
        if (traceLinesIn(line, isHostLine).foreign > 0) {
            return line.substr(0, 200);
        }
    }
    return text.substr(start, 200);
}

// The lines of one broadcast search, every one whole: its query and each device's answer.
void expectOneSearchsLines(const TraceLines& lines, const std::string& text)
{
    EXPECT_EQ(lines.foreign, 0) << text;
    EXPECT_EQ(lines.sends, 1);
    EXPECT_EQ(lines.receives, DEVICES);
}

TEST(TraceStream, APipeNobodyReadsNeverHoldsUpASearch)
{
    // Each device answers REPEATS times: a dozen searches make about twice the
    // lines the pipe and the library's queue (256 KiB) hold.
    constexpr int REPEATS = 15;
    privlan::Devices devices({"--devices", std::to_string(DEVICES), "--repeat", std::to_string(REPEATS)});
    constexpr int SEARCHES = 12;
    Host host({"repeat", std::to_string(SEARCHES)}, 4096);
    const bool searched = host.waitForReport("searched", std::chrono::seconds(SEARCHES * SEARCH_BOUND_MS / 1000));
    ASSERT_TRUE(searched) << "the searches did not all end:\n" << host.report();
    expectEverySearchOnTimeWithAllDevices(host.report(), SEARCHES);

    host.release();  // the pipe is read from now on
    std::string output;
    EXPECT_EQ(host.finish(output), 0);
    const TraceLines lines = traceLinesIn(output);
    EXPECT_EQ(lines.foreign, 0) << output.substr(0, 2000);
    // Nothing was read while the searches ran: one gap, named once writes resumed,
    // as the last line. Every line was either written or counted in it.
    ASSERT_EQ(lines.dropped.size(), 1u);
    EXPECT_TRUE(lines.lastIsNotice);
    const long accounted = lines.accounted();
    EXPECT_GE(accounted, SEARCHES + SEARCHES * DEVICES);
    EXPECT_LE(accounted, SEARCHES + SEARCHES * DEVICES * REPEATS);
    EXPECT_GT(lines.receives, 0);
}

TEST(TraceStream, LinesThatKeepUpStayBetweenTheHostsOwnOutput)
{
    privlan::Devices devices({"--devices", std::to_string(DEVICES)});
    Host host({"demo"});
    std::string output;
    EXPECT_EQ(host.finish(output), 0);
    expectEverySearchOnTimeWithAllDevices(host.report(), 1);

    const std::string first = "input:[]\n";
    const std::string last = "code:" + std::to_string(DEVICES) + " devices\n";
    ASSERT_EQ(output.rfind(first, 0), 0u) << output;
    ASSERT_GE(output.size(), first.size() + last.size());
    ASSERT_EQ(output.substr(output.size() - last.size()), last) << output;
    const std::string trace = output.substr(first.size(), output.size() - first.size() - last.size());
    const TraceLines lines = traceLinesIn(trace);
    expectOneSearchsLines(lines, trace);
    EXPECT_TRUE(lines.dropped.empty());
    // The query's line is printed once its send returned, so on a busy machine the
    // receive threads may print the first answers' lines before it: its place
    // among them is not checked, only that it is there, once and whole.
}

struct LateReader {
    int devices;
    int lateSeconds;
    bool shutDown;  // the host ends with searchDeviceShutdown and _Exit, not exit
};

std::ostream& operator<<(std::ostream& os, const LateReader& c)
{
    return os << c.devices << " devices, reader " << c.lateSeconds << " s late" << (c.shutDown ? ", shutdown" : "");
}

class TraceStreamLateReader : public ::testing::TestWithParam<LateReader> {};

bool isResultLine(const std::string& line)
{
    const std::string start = "code:0  data:[";
    return line == "input:[]" || (line.rfind(start, 0) == 0 && line.back() == ']');
}

long devicesIn(const std::string& output)
{
    long count = 0;
    for (size_t at = output.find("\"ip\":"); at != std::string::npos; at = output.find("\"ip\":", at + 1)) {
        ++count;
    }
    return count;
}

// A host prints its result (a line as long as the devices make it) while its
// standard output's reader starts late, as a supervisor or log shipper may: the
// pipe fills during the search, the host's print waits for the reader, the rest
// of the trace is written as the host exits or shuts the library down.
TEST_P(TraceStreamLateReader, EveryLineIsWholeAndEveryTraceLineIsThereOrCounted)
{
    privlan::Devices devices({"--devices", std::to_string(GetParam().devices)});
    Host host(GetParam().shutDown ? std::vector<std::string>{"result", "shutdown"}
                                  : std::vector<std::string>{"result"});
    std::this_thread::sleep_for(std::chrono::seconds(GetParam().lateSeconds));
    std::string output;
    EXPECT_EQ(host.finish(output), 0) << host.report();

    const TraceLines lines = traceLinesIn(output, isResultLine);
    EXPECT_EQ(lines.foreign, 0) << firstForeignLine(output, isResultLine);
    EXPECT_EQ(lines.host, 2);  // "input:[]" and the result
    // The query and each answer: a line each, written or counted in a notice.
    // A late answer is traced but may miss the result.
    const long found = devicesIn(output);
    EXPECT_GT(found, 0);
    EXPECT_GE(lines.accounted(), 1 + found);
    EXPECT_LE(lines.accounted(), 1 + GetParam().devices);
}

INSTANTIATE_TEST_SUITE_P(Late, TraceStreamLateReader,
                         ::testing::Values(LateReader{2000, 3, false}, LateReader{10000, 5, false},
                                           LateReader{10000, 5, true}));

TEST(TraceStream, TraceLinesWaitForTheEndOfALineTheHostBegan)
{
    privlan::Devices devices({"--devices", std::to_string(DEVICES)});
    Host host({"midline"});
    std::string output;
    EXPECT_EQ(host.finish(output), 0);
    expectEverySearchOnTimeWithAllDevices(host.report(), 1);
    const std::string hostLine = "input:[] code:" + std::to_string(DEVICES) + " devices\n";
    const size_t at = output.find(hostLine);
    ASSERT_NE(at, std::string::npos) << output;
    ASSERT_TRUE(at == 0 || output[at - 1] == '\n') << output;
    const TraceLines lines = traceLinesIn(output.substr(0, at) + output.substr(at + hostLine.size()));
    expectOneSearchsLines(lines, output);
}

TEST(TraceStream, AHostThatClosesItsStandardOutputEndsItsReadersStream)
{
    privlan::Devices devices({"--devices", std::to_string(DEVICES)});
    Host host({"closes"});
    std::string output;
    host.readToEnd(output);
    // The host goes on for 5 s after closing: the end came from its close, not its exit.
    EXPECT_EQ(host.report().find("exiting\n"), std::string::npos) << "the stream ended only as the host exited";
    EXPECT_EQ(host.finish(output), 0);
    expectEverySearchOnTimeWithAllDevices(host.report(), 1);
    const auto isHostLine = [](const std::string& line) {
        return line == "code:" + std::to_string(DEVICES) + " devices";
    };
    const TraceLines lines = traceLinesIn(output, isHostLine);
    EXPECT_EQ(lines.host, 1) << output;
    expectOneSearchsLines(lines, output);
}

TEST(TraceStream, ASearchDoesNotWaitForAThreadHoldingTheStdioLock)
{
    privlan::Devices devices({"--devices", std::to_string(DEVICES)});
    Host host({"locked"});
    std::string output;
    EXPECT_EQ(host.finish(output), 0);
    // The lock was held for 3 s from before the search.
    expectEverySearchOnTimeWithAllDevices(host.report(), 1);
    // Once free, the lines that waited came out, around the host's line.
    const std::string hostLine = "code:" + std::to_string(DEVICES) + " devices\n";
    const size_t at = output.find(hostLine);
    ASSERT_NE(at, std::string::npos) << output;
    const TraceLines lines = traceLinesIn(output.substr(0, at) + output.substr(at + hostLine.size()));
    expectOneSearchsLines(lines, output);
}

TEST(TraceStream, AMemoryStreamAsStdoutGetsEveryLine)
{
    privlan::Devices devices({"--devices", std::to_string(DEVICES)});
    Host host({"memory"});
    std::string output;
    EXPECT_EQ(host.finish(output), 0);
    expectEverySearchOnTimeWithAllDevices(host.report(), 1);
    const TraceLines lines = traceLinesIn(output);
    expectOneSearchsLines(lines, output);
}

}  // namespace
