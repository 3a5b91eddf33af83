// Where the library's trace lines go: setTraceOutput, VESTRA_KIT_TRACE, and the
// default (standard output, unchanged byte for byte). Each case is a fresh host
// process, since the environment variable is read once per process.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/privlan.h"

namespace {

const std::string DEVICE = "10.77.150.1";
const std::string BODY = R"({"name":"trace"})";
// What the search returns: the body with "ip" added, in member order.
const std::string RESULT = "code:0 data:[{\"ip\":\"" + DEVICE + "\",\"name\":\"trace\"}]\n";

enum class Lines { nowhere, out, err };

struct TraceCase {
    const char* environment;  // nullptr: VESTRA_KIT_TRACE unset
    const char* mode;         // argument of setTraceOutput, "-" for no call
    Lines expected;
};

std::ostream& operator<<(std::ostream& os, const TraceCase& c)
{
    return os << "VESTRA_KIT_TRACE=" << (c.environment ? c.environment : "(unset)") << " setTraceOutput(" << c.mode
              << ")";
}

struct Streams {
    std::string out;
    std::string err;
};

Streams runHost(const TraceCase& c)
{
    char errPath[] = "/tmp/vestra-trace-err-XXXXXX";
    close(mkstemp(errPath));
    std::vector<std::string> argv{"env"};
    if (c.environment) {
        argv.push_back(std::string("VESTRA_KIT_TRACE=") + c.environment);
    } else {
        argv.insert(argv.end(), {"-u", "VESTRA_KIT_TRACE"});
    }
    argv.insert(argv.end(), {"/bin/sh", "-c", std::string("exec \"$0\" \"$@\" 2>") + errPath,
                             privlan::requiredEnv("VESTRA_TRACE_HOST"), c.mode, "[\"" + DEVICE + "\"]"});
    const privlan::Finished finished = privlan::run(argv);
    std::ifstream errFile(errPath);
    std::stringstream err;
    err << errFile.rdbuf();
    std::remove(errPath);
    EXPECT_EQ(finished.status, 0) << err.str();
    return {finished.output, err.str()};
}

// The exact trace of one directed query and its answer, from the port the query
// left from (the system chooses it). The query's line is printed once its send
// returned, so on a busy machine the receive thread may print the answer's first.
std::string expectedTrace(const std::string& seen)
{
    std::smatch port;
    if (!std::regex_search(seen, port, std::regex("send udp udp 0\\.0\\.0\\.0:(\\d+)->"))) {
        return "(no send line)";
    }
    const std::string send = "send udp udp 0.0.0.0:" + port.str(1) + "->" + DEVICE + ":16601 Len:24\r\n";
    const std::string receive =
        "recv udp " + DEVICE + ":16601->0.0.0.0:" + port.str(1) + " Len:" + std::to_string(24 + BODY.size()) + "\r\n";
    return seen.rfind(receive, 0) == 0 ? receive + send : send + receive;
}

class TraceOutput : public ::testing::TestWithParam<TraceCase> {};

TEST_P(TraceOutput, LinesGoWhereChosenAndNowhereElse)
{
    privlan::Devices device({"--device", DEVICE, "--body", BODY});
    const Streams s = runHost(GetParam());
    switch (GetParam().expected) {
    case Lines::out:
        EXPECT_EQ(s.out, expectedTrace(s.out) + RESULT);
        EXPECT_EQ(s.err, "");
        break;
    case Lines::err:
        EXPECT_EQ(s.out, RESULT);
        EXPECT_EQ(s.err, expectedTrace(s.err));
        break;
    case Lines::nowhere:
        EXPECT_EQ(s.out, RESULT);
        EXPECT_EQ(s.err, "");
        break;
    }
    EXPECT_EQ(device.received().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Trace, TraceOutput,
                         ::testing::Values(TraceCase{nullptr, "-", Lines::out},  // the default
                                           TraceCase{"off", "-", Lines::nowhere}, TraceCase{"stdout", "-", Lines::out},
                                           TraceCase{"stderr", "-", Lines::err}, TraceCase{"loud", "-", Lines::out},
                                           TraceCase{"", "-", Lines::out}, TraceCase{nullptr, "0", Lines::nowhere},
                                           TraceCase{nullptr, "1", Lines::out}, TraceCase{nullptr, "2", Lines::err},
                                           // A call wins over the environment; a value out of range changes nothing.
                                           TraceCase{"stderr", "1", Lines::out}, TraceCase{"off", "2", Lines::err},
                                           TraceCase{"stdout", "0", Lines::nowhere},
                                           TraceCase{"off", "7", Lines::nowhere},
                                           TraceCase{nullptr, "-1", Lines::out}));

}  // namespace
