// Day files over several days, in one process whose clock is faked: ctest runs
// this under libfaketime with FAKETIME_TIMESTAMP_FILE, and the test moves the
// clock by rewriting that file (FAKETIME_NO_CACHE makes every clock read see it).
// TZ is set east of UTC so that local midnight differs from UTC midnight.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "log_test_util.h"
#include "spdlogger.h"

namespace {

using logtest::fileNames;
using logtest::readFile;
using logtest::TempDir;
using logtest::fs::path;

// Sets the faked clock to a local time "YYYY-MM-DD hh:mm:ss", where it stands still.
void setClock(const std::string& localTime)
{
    const char* clockFile = std::getenv("FAKETIME_TIMESTAMP_FILE");
    ASSERT_NE(clockFile, nullptr) << "run through ctest, which preloads libfaketime";
    {
        std::ofstream out(clockFile, std::ios::trunc);
        out << localTime << "\n";
    }
    std::time_t now = std::time(nullptr);
    char text[20] = {};
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", std::localtime(&now));
    ASSERT_EQ(std::string(text), localTime) << "the clock is not faked; run through ctest, which preloads libfaketime";
}

struct Step {
    const char* clock;               // local time of the record
    std::vector<std::string> files;  // day files present right after it
};

struct RotationCase {
    const char* name;
    int size_mb;
    int num_files;
    std::vector<std::string> existing;  // day files there before set-up
    std::vector<Step> steps;            // the first step's clock is also the set-up time
};

class LogRotationTest : public ::testing::TestWithParam<RotationCase> {
protected:
    void SetUp() override { SpdLogger::releaseSpdLogger(); }
    void TearDown() override { SpdLogger::releaseSpdLogger(); }
};

TEST_P(LogRotationTest, DayFilesRotateAtLocalMidnightAndThreeAreKept)
{
    const RotationCase& c = GetParam();
    TempDir dir;
    for (const auto& name : c.existing) {
        std::ofstream(dir.path() / name) << "older record\n";
    }

    ASSERT_NO_FATAL_FAILURE(setClock(c.steps.front().clock));
    ASSERT_TRUE(SpdLogger::init((dir.path() / "app.log").string(), c.size_mb, c.num_files, LogLevel::info, {}));
    auto logger = SpdLogger::getSpdLog();
    ASSERT_NE(logger, nullptr);

    for (const auto& step : c.steps) {
        SCOPED_TRACE(step.clock);
        ASSERT_NO_FATAL_FAILURE(setClock(step.clock));
        const std::string text = std::string("record at ") + step.clock;
        logger->info(text);
        EXPECT_EQ(fileNames(dir.path()), step.files);

        // The record went into the file of its own local day, stamped in local time.
        const std::string day = std::string(step.clock).substr(0, 10);
        const std::string content = readFile(dir.path() / ("app_" + day + ".log"));
        const std::string stamp = "[" + std::string(step.clock) + ".";
        EXPECT_NE(content.find(stamp), std::string::npos) << content;
        EXPECT_NE(content.find(text), std::string::npos) << content;
    }
}

const std::string D10 = "app_2024-10-10.log";
const std::string D11 = "app_2024-10-11.log";
const std::string D12 = "app_2024-10-12.log";
const std::string D13 = "app_2024-10-13.log";
const std::string D14 = "app_2024-10-14.log";
const std::string D15 = "app_2024-10-15.log";
const std::string D16 = "app_2024-10-16.log";

const std::vector<Step> FOUR_DAYS_AND_ONE = {
    {"2024-10-12 09:30:00", {D12}},           {"2024-10-12 23:59:58", {D12}},
    {"2024-10-13 00:00:01", {D12, D13}},      {"2024-10-14 00:00:01", {D12, D13, D14}},
    {"2024-10-15 00:00:01", {D13, D14, D15}}, {"2024-10-16 12:00:00", {D14, D15, D16}},
};

INSTANTIATE_TEST_SUITE_P(
    Days, LogRotationTest,
    ::testing::Values(RotationCase{"four_days", 0, 0, {}, FOUR_DAYS_AND_ONE},
                      // The size and count arguments change nothing.
                      RotationCase{"size_and_count_ignored", 100, 5, {}, FOUR_DAYS_AND_ONE},
                      // Files of the days just before the set-up count as kept ones.
                      RotationCase{
                          "earlier_days_counted",
                          0,
                          0,
                          {D10, D11},
                          {{"2024-10-12 09:30:00", {D10, D11, D12}}, {"2024-10-13 00:00:01", {D11, D12, D13}}}},
                      // Counting stops at the first missing day, so an older file is never removed.
                      RotationCase{"gap_stops_counting",
                                   0,
                                   0,
                                   {D10},
                                   {{"2024-10-12 09:30:00", {D10, D12}},
                                    {"2024-10-13 00:00:01", {D10, D12, D13}},
                                    {"2024-10-14 00:00:01", {D10, D12, D13, D14}},
                                    {"2024-10-15 00:00:01", {D10, D13, D14, D15}}}}),
    [](const ::testing::TestParamInfo<RotationCase>& info) { return std::string(info.param.name); });

}  // namespace
