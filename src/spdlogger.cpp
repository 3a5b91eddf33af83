#include "spdlogger.h"

#include <cstdio>
#include <vector>

#include <spdlog/sinks/daily_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

namespace {

constexpr const char* LOGGER_NAME = "logger_spdlog";
constexpr const char* CONSOLE_LOGGER_NAME = "spdlog";
constexpr const char* LOG_PATTERN = "[%Y-%m-%d %H:%M:%S.%f] %L [%t] %v";
constexpr std::uint16_t LOG_FILES_KEPT = 3;

bool isLogLevel(LogLevel level)
{
    const auto value = static_cast<std::int32_t>(level);
    return value >= static_cast<std::int32_t>(LogLevel::trace) && value <= static_cast<std::int32_t>(LogLevel::off);
}

}  // namespace

std::shared_ptr<spdlog::logger> SpdLogger::spdlogger_;

bool SpdLogger::init(const std::string& filename, int /*size_mb*/, int /*num_files*/, LogLevel enLogLevel,
                     std::function<void(const std::string&)> /*callback*/)
{
    try {
        std::vector<spdlog::sink_ptr> sinks;

        auto console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(spdlog::color_mode::automatic);
        // The logger's level alone decides what is written.
        console->set_level(spdlog::level::trace);
        sinks.push_back(console);

        // Opens today's file now, so an unusable path fails here, before anything is replaced.
        sinks.push_back(std::make_shared<spdlog::sinks::daily_file_sink_mt>(filename, 0, 0, false, LOG_FILES_KEPT));

        spdlogger_ = std::make_shared<spdlog::logger>(LOGGER_NAME, sinks.begin(), sinks.end());
        spdlogger_->set_pattern(LOG_PATTERN, spdlog::pattern_time_type::local);
        spdlogger_->flush_on(spdlog::level::trace);

        // Registers itself; throws on a second set-up because the name is taken.
        spdlog::stdout_color_st(CONSOLE_LOGGER_NAME, spdlog::color_mode::automatic);

        spdlog::register_logger(spdlogger_);
        setLogLevel(enLogLevel);
    } catch (const spdlog::spdlog_ex& e) {
        // Plain output: the log may be exactly what is missing.
        std::printf("Log initialization failed: %s\n", e.what());
        std::fflush(stdout);
        return false;
    }
    return true;
}

void SpdLogger::setLogLevel(LogLevel level)
{
    if (spdlogger_ && isLogLevel(level)) {
        spdlogger_->set_level(static_cast<spdlog::level::level_enum>(level));
    }
}

std::shared_ptr<spdlog::logger> SpdLogger::getSpdLog()
{
    return spdlogger_;
}

void SpdLogger::releaseSpdLogger()
{
    spdlogger_.reset();
    spdlog::drop(LOGGER_NAME);
    spdlog::drop(CONSOLE_LOGGER_NAME);
}
