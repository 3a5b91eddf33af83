// The host's log, set up the way a host does it: through SpdLogger and
// LogToolCtrl from the shared library. Every test starts and ends with the
// log released, because spdlog's registry lives as long as the process.

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include <spdlog/details/os.h>
#include <spdlog/spdlog.h>

#include "exports.h"
#include "log_c_host.h"
#include "log_test_util.h"
#include "logtool.h"
#include "spdlogger.h"
#include "support/text.h"

namespace {

using logtest::fileNames;
using logtest::readFile;
using logtest::registeredLoggers;
using logtest::TempDir;
using logtest::fs::path;
using support::linesOf;

// The file logger's name in spdlog's registry and on the handle SpdLogger returns.
constexpr const char* LOGGER_NAME = "logger_spdlog";
// A second logger that set-up registers. A repeated set-up fails on this name, as the "already
// exists" message shows.
constexpr const char* CONSOLE_LOGGER_NAME = "spdlog";
// Printed to stdout, followed by the error text, when a set-up fails.
constexpr const char* FAILURE_PREFIX = "Log initialization failed: ";

// "[2024-10-12 09:41:07.123456] I [4242] text": date, time to the microsecond, level letter, thread id, text.
const std::regex RECORD_LINE(R"(\[(\d{4}-\d{2}-\d{2}) \d{2}:\d{2}:\d{2}\.\d{6}\] ([TDIWEC]) \[(\d+)\] (.*))");

// Today's local date in the form the day file names use. It is read before and after logging so a
// midnight crossing still passes.
std::string localDate()
{
    std::time_t now = std::time(nullptr);
    char text[11] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d", std::localtime(&now));
    return text;
}

bool isRegistered(const std::string& name)
{
    // spdlog::get returns null for a name not in the registry.
    return spdlog::get(name) != nullptr;
}

// One record per spdlog level, each text naming its level.
void logOneOfEach(spdlog::logger& logger)
{
    logger.trace("record trace");
    logger.debug("record debug");
    logger.info("record info");
    logger.warn("record warn");
    logger.error("record error");
    logger.critical("record critical");
}

// The level letters of the records in a log file, in order.
std::string levelLetters(const path& file)
{
    std::string letters;
    for (const auto& line : linesOf(readFile(file))) {
        std::smatch m;
        if (std::regex_match(line, m, RECORD_LINE)) {
            letters += m[2].str();
        } else {
            // A line that doesn't fit RECORD_LINE adds '?', so a malformed or wrapped record
            // breaks the comparison instead of disappearing.
            letters += '?';
        }
    }
    return letters;
}

// The one day file in dir; fails the test when there is not exactly one.
path onlyDayFile(const path& dir, const std::string& stem)
{
    auto names = fileNames(dir);
    EXPECT_EQ(names.size(), 1u) << "files in " << dir;
    if (names.size() != 1) {
        // The EXPECT above has already failed the test. The empty path lets callers continue,
        // reading nothing.
        return {};
    }
    std::smatch m;
    // The base name "app.log" becomes stem, underscore, local date, ".log".
    EXPECT_TRUE(std::regex_match(names[0], m, std::regex(stem + R"(_\d{4}-\d{2}-\d{2}\.log)"))) << names[0];
    return dir / names[0];
}

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Releasing first, then asserting that the handle and both registry names are empty, makes
        // a leftover from an earlier test stop this one at once.
        SpdLogger::releaseSpdLogger();
        ASSERT_EQ(SpdLogger::getSpdLog(), nullptr);
        ASSERT_FALSE(isRegistered(LOGGER_NAME));
        ASSERT_FALSE(isRegistered(CONSOLE_LOGGER_NAME));
    }
    void TearDown() override { SpdLogger::releaseSpdLogger(); }

    TempDir m_dir;
};

TEST_F(LogTest, LogToolCtrlSetsUpIntoMissingDirectory)
{
    const path dir = m_dir.path() / "not" / "there";
    const std::string before = localDate();

    testing::internal::CaptureStdout();
    // The directories in the path don't exist yet, so set-up must create them.
    LogToolCtrl::init((dir / "app.log").string());
    auto logger = SpdLogger::getSpdLog();
    ASSERT_NE(logger, nullptr);
    logger->info("hello from the host");
    // Read before anything else happens: each record must already be on disk.
    const path file = onlyDayFile(dir, "app");
    // The file is read right after one record, so that record must already be flushed to disk.
    const std::string content = readFile(file);
    // Trace is below the debug level LogToolCtrl sets. It must reach neither stdout (captured
    // next) nor the file, which is compared again further down.
    logger->trace("too fine to keep");
    const std::string console = testing::internal::GetCapturedStdout();
    const std::string after = localDate();

    // substr(4) drops "app_" and leaves the date.
    const std::string fileDate = file.stem().string().substr(4);
    EXPECT_TRUE(fileDate == before || fileDate == after) << fileDate;

    std::smatch m;
    // The file must hold exactly one newline-terminated line.
    ASSERT_TRUE(std::regex_match(content, m, std::regex(R"(([^\n]*)\n)"))) << "expected one line: " << content;
    const std::string line = m[1].str();
    ASSERT_TRUE(std::regex_match(line, m, RECORD_LINE)) << line;
    EXPECT_EQ(m[1].str(), fileDate);
    EXPECT_EQ(m[2].str(), "I");
    EXPECT_EQ(m[3].str(), std::to_string(spdlog::details::os::thread_id()));
    EXPECT_EQ(m[4].str(), "hello from the host");

    // stdout must receive the same formatted line as the file.
    EXPECT_EQ(console, line + "\n");
    EXPECT_EQ(readFile(file), content);

    EXPECT_EQ(logger->name(), LOGGER_NAME);
    EXPECT_EQ(logger->level(), spdlog::level::debug);
    EXPECT_EQ(spdlog::get(LOGGER_NAME), logger);
    auto console_logger = spdlog::get(CONSOLE_LOGGER_NAME);
    ASSERT_NE(console_logger, nullptr);
    EXPECT_NE(console_logger, logger);
    EXPECT_NE(spdlog::default_logger(), logger);
}

TEST_F(LogTest, CallbackIsNeverCalled)
{
    bool called = false;
    // Even at trace, with a record of every level, the callback given to init must not run.
    ASSERT_TRUE(SpdLogger::init((m_dir.path() / "app.log").string(), 100, 5, LogLevel::trace,
                                [&called](const std::string&) { called = true; }));
    logOneOfEach(*SpdLogger::getSpdLog());
    EXPECT_FALSE(called);
}

struct LevelCase {
    const char* name;
    int level;
    spdlog::level::level_enum expected;
    const char* written;  // level letters of the records that reach the file
};

class LogLevelTest : public LogTest, public ::testing::WithParamInterface<LevelCase> {};

TEST_P(LogLevelTest, SetUpLevelDecidesWhatIsWritten)
{
    const LevelCase& c = GetParam();
    const path dir = m_dir.path() / "logs";
    // The int is cast into LogLevel unchecked. The cases expect out-of-range values (7, 1000, -1)
    // to fall back to info, and 6 to mean off.
    ASSERT_TRUE(SpdLogger::init((dir / "level.log").string(), 0, 0, static_cast<LogLevel>(c.level), {}));
    auto logger = SpdLogger::getSpdLog();
    ASSERT_NE(logger, nullptr);
    EXPECT_EQ(logger->level(), c.expected);

    testing::internal::CaptureStdout();
    logOneOfEach(*logger);
    const std::string console = testing::internal::GetCapturedStdout();

    const path file = onlyDayFile(dir, "level");
    EXPECT_EQ(levelLetters(file), c.written);
    // stdout gets one line per record that reaches the file, filtered by the same level.
    EXPECT_EQ(linesOf(console).size(), std::string(c.written).size()) << console;
}

INSTANTIATE_TEST_SUITE_P(Levels, LogLevelTest,
                         ::testing::Values(LevelCase{"trace", 0, spdlog::level::trace, "TDIWEC"},
                                           LevelCase{"debug", 1, spdlog::level::debug, "DIWEC"},
                                           LevelCase{"info", 2, spdlog::level::info, "IWEC"},
                                           LevelCase{"warn", 3, spdlog::level::warn, "WEC"},
                                           LevelCase{"err", 4, spdlog::level::err, "EC"},
                                           LevelCase{"critical", 5, spdlog::level::critical, "C"},
                                           LevelCase{"off", 6, spdlog::level::off, ""},
                                           LevelCase{"above_off", 7, spdlog::level::info, "IWEC"},
                                           LevelCase{"far_above", 1000, spdlog::level::info, "IWEC"},
                                           LevelCase{"negative", -1, spdlog::level::info, "IWEC"}),
                         [](const ::testing::TestParamInfo<LevelCase>& info) { return std::string(info.param.name); });

TEST_F(LogTest, SetLogLevelBeforeSetUpDoesNothing)
{
    // Before set-up this must neither create a logger nor register one.
    SpdLogger::setLogLevel(LogLevel::err);
    EXPECT_EQ(SpdLogger::getSpdLog(), nullptr);
    EXPECT_FALSE(isRegistered(LOGGER_NAME));

    // An out-of-range level at set-up falls back to info.
    ASSERT_TRUE(SpdLogger::init((m_dir.path() / "app.log").string(), 0, 0, static_cast<LogLevel>(42), {}));
    EXPECT_EQ(SpdLogger::getSpdLog()->level(), spdlog::level::info);
}

TEST_F(LogTest, SetLogLevelChangesOnlyForKnownLevels)
{
    struct Step {
        int level;
        spdlog::level::level_enum expected;
    };
    // Unlike set-up, an out-of-range level leaves the current one in place: 7 after warn stays
    // warn, -1 after trace stays trace, and 99 after critical stays critical.
    const std::vector<Step> steps = {
        {3, spdlog::level::warn},      {7, spdlog::level::warn},  {0, spdlog::level::trace},
        {-1, spdlog::level::trace},    {6, spdlog::level::off},   {5, spdlog::level::critical},
        {99, spdlog::level::critical}, {1, spdlog::level::debug},
    };
    ASSERT_TRUE(SpdLogger::init((m_dir.path() / "app.log").string(), 0, 0, LogLevel::info, {}));
    auto logger = SpdLogger::getSpdLog();
    for (const auto& step : steps) {
        SpdLogger::setLogLevel(static_cast<LogLevel>(step.level));
        EXPECT_EQ(logger->level(), step.expected) << "after setLogLevel(" << step.level << ")";
    }
}

class SecondSetUpTest : public LogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SecondSetUpTest, FailsAndFirstLoggerKeepsWriting)
{
    const bool sameFile = GetParam();
    const path firstDir = m_dir.path() / "first";
    // The parameter chooses whether the second set-up points at the first one's file or at another
    // directory.
    const path secondDir = sameFile ? firstDir : m_dir.path() / "second";

    ASSERT_TRUE(SpdLogger::init((firstDir / "app.log").string(), 0, 0, LogLevel::info, {}));
    auto first = SpdLogger::getSpdLog();

    testing::internal::CaptureStdout();
    // Different size, count and level don't help. The clash is on the console logger's name.
    const bool again = SpdLogger::init((secondDir / "app.log").string(), 100, 5, LogLevel::trace, {});
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(again);
    EXPECT_EQ(console, std::string(FAILURE_PREFIX) + "logger with name 'spdlog' already exists\n");

    // The registry keeps the first logger; the handle holds the new, unregistered one at spdlog's default level.
    auto second = SpdLogger::getSpdLog();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_EQ(second->name(), LOGGER_NAME);
    // The trace level asked for is not applied. The new logger keeps info.
    EXPECT_EQ(second->level(), spdlog::level::info);
    EXPECT_EQ(spdlog::get(LOGGER_NAME), first);

    first->warn("first still writes");
    second->warn("second writes too");
    const path firstFile = onlyDayFile(firstDir, "app");
    const path secondFile = onlyDayFile(secondDir, "app");
    const std::string firstText = readFile(firstFile);
    const std::string secondText = readFile(secondFile);
    EXPECT_NE(firstText.find("first still writes"), std::string::npos) << firstText;
    EXPECT_NE(secondText.find("second writes too"), std::string::npos) << secondText;
    // Only when both loggers share a path do the second's records also appear in the first's file.
    EXPECT_EQ(firstText.find("second writes too") != std::string::npos, sameFile) << firstText;
}

INSTANTIATE_TEST_SUITE_P(Files, SecondSetUpTest, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "same_file" : "other_file");
});

class UnopenablePathTest : public LogTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnopenablePathTest, FailsAndLeavesTheHandle)
{
    const bool setUpBefore = GetParam();
    if (setUpBefore) {
        ASSERT_TRUE(SpdLogger::init((m_dir.path() / "good" / "app.log").string(), 0, 0, LogLevel::info, {}));
    }
    auto before = SpdLogger::getSpdLog();
    const auto registeredBefore = registeredLoggers();

    // A regular file where a directory should be stops even root.
    const path blocker = m_dir.path() / "somefile";
    {
        std::ofstream(blocker) << "not a directory";
    }

    testing::internal::CaptureStdout();
    // A path beneath a regular file can't be created, whatever the permissions.
    const bool ok = SpdLogger::init((blocker / "x.log").string(), 0, 0, LogLevel::info, {});
    const std::string console = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(ok);
    // The error names the day file: the stem "x" plus an underscore, under blocker.
    const std::string expectedStart = std::string(FAILURE_PREFIX) + "Failed opening file " + (blocker / "x_").string();
    EXPECT_EQ(console.rfind(expectedStart, 0), 0u) << console;
    EXPECT_EQ(linesOf(console).size(), 1u) << console;
    EXPECT_EQ(console.back(), '\n');
    // A failed set-up leaves the handle and the registry exactly as they were.
    EXPECT_EQ(SpdLogger::getSpdLog(), before);
    EXPECT_EQ(registeredLoggers(), registeredBefore);

    if (setUpBefore) {
        before->info("still here");
        EXPECT_NE(readFile(onlyDayFile(m_dir.path() / "good", "app")).find("still here"), std::string::npos);
    } else {
        // Nothing was registered, so a set-up can still succeed.
        EXPECT_TRUE(SpdLogger::init((m_dir.path() / "good" / "app.log").string(), 0, 0, LogLevel::info, {}));
    }
}

INSTANTIATE_TEST_SUITE_P(Handles, UnopenablePathTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "after_set_up" : "before_set_up");
                         });

TEST_F(LogTest, ReleaseAllowsSetUpAgainAndTheFileIsAppended)
{
    const path dir = m_dir.path() / "logs";
    ASSERT_TRUE(SpdLogger::init((dir / "app.log").string(), 0, 0, LogLevel::info, {}));
    SpdLogger::getSpdLog()->info("before release");

    // Release must clear the handle and unregister both names.
    SpdLogger::releaseSpdLogger();
    EXPECT_EQ(SpdLogger::getSpdLog(), nullptr);
    EXPECT_FALSE(isRegistered(LOGGER_NAME));
    EXPECT_FALSE(isRegistered(CONSOLE_LOGGER_NAME));

    ASSERT_TRUE(SpdLogger::init((dir / "app.log").string(), 0, 0, LogLevel::info, {}));
    SpdLogger::getSpdLog()->info("after release");
    // Set-up again on the same path appends to that day's file, so the old record stays first.
    const std::vector<std::string> lines = linesOf(readFile(onlyDayFile(dir, "app")));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("before release"), std::string::npos);
    EXPECT_NE(lines[1].find("after release"), std::string::npos);
}

TEST_F(LogTest, CFunctionsSetUpTheSameLog)
{
    const path dir = m_dir.path() / "from" / "c";

    int32_t results[LOG_FROM_C_CALLS] = {};
    testing::internal::CaptureStdout();
    // logFromC makes 15 calls in a fixed order, storing each result.
    const int calls = logFromC((dir / "host.log").string().c_str(), results);
    const std::string console = testing::internal::GetCapturedStdout();

    // A set level before set-up fails like a write. The set level to INFO before set-up is lost:
    // after set-up, debug is kept and trace is dropped. Off and -1 are refused as record levels,
    // and 7 as a set level.
    const std::vector<int32_t> expected = {
        TK_ERR_SERVICE_NOT_STARTED,
        TK_ERR_SERVICE_NOT_STARTED,  // before set-up: write, set level
        TK_ERR_NULL,
        TK_OK,  // set-up with NULL, then with the path
        TK_OK,
        TK_OK,  // trace (filtered out), debug
        TK_ERR_INVALID_PARAM,
        TK_ERR_INVALID_PARAM,
        TK_ERR_NULL,  // off and -1 as record levels, NULL text
        TK_ERR_INVALID_PARAM,
        TK_OK,  // level 7, level warn
        TK_OK,
        TK_OK,  // info (filtered out), critical
        TK_ERROR,
        TK_OK,  // a second set-up, then a record
    };
    ASSERT_EQ(calls, LOG_FROM_C_CALLS);
    EXPECT_EQ(std::vector<int32_t>(results, results + calls), expected);

    // The first set-up's logger stays registered with its file; the handle the
    // C functions write through is the second, unregistered one, at info.
    const auto registered = spdlog::get(LOGGER_NAME);
    ASSERT_NE(registered, nullptr);
    // The warn set by the C function stays on the registered first logger. The handle from the
    // failed second set-up is back at info.
    EXPECT_EQ(registered->level(), spdlog::level::warn);
    EXPECT_NE(SpdLogger::getSpdLog(), registered);
    EXPECT_EQ(SpdLogger::getSpdLog()->level(), spdlog::level::info);

    std::vector<std::string> texts;
    for (const auto& line : linesOf(readFile(onlyDayFile(dir, "host")))) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, RECORD_LINE)) << line;
        texts.push_back(m[2].str() + " " + m[4].str());
    }
    // "{}" is written literally, not treated as a format field. The third record, written through
    // the unregistered handle, lands in the same file because the path is the same.
    EXPECT_EQ(texts, (std::vector<std::string>{"D debug {} kept as it is", "C critical", "E after a second set-up"}));

    const std::vector<std::string> consoleLines = linesOf(console);
    // stdout gets the debug record, the critical record, the failure message and the last error
    // record, in that order.
    ASSERT_EQ(consoleLines.size(), 4u) << console;
    EXPECT_TRUE(std::regex_match(consoleLines[0], RECORD_LINE)) << consoleLines[0];
    EXPECT_EQ(consoleLines[2], std::string(FAILURE_PREFIX) + "logger with name 'spdlog' already exists");
}

// Also run alone by ctest, in a process that never set the log up.
TEST(InitLogTest, CreatesAndRegistersNothing)
{
    TempDir dir;
    const path previous = logtest::fs::current_path();
    // Working from an empty directory means any file initLog created there would show up in the
    // is_empty check.
    logtest::fs::current_path(dir.path());
    const auto before = registeredLoggers();

    // initLog returns 0 yet leaves no handle, no registered logger and no file.
    EXPECT_EQ(initLog(), 0);

    EXPECT_EQ(SpdLogger::getSpdLog(), nullptr);
    EXPECT_EQ(registeredLoggers(), before);
    EXPECT_FALSE(isRegistered(LOGGER_NAME));
    EXPECT_FALSE(isRegistered(CONSOLE_LOGGER_NAME));
    EXPECT_TRUE(logtest::fs::is_empty(dir.path()));
    logtest::fs::current_path(previous);
}

}  // namespace
