#pragma once

// The optional log a host can set up: one spdlog logger, "logger_spdlog",
// writing every record to the console and to a daily file. The library
// itself never sets it up and never writes to it.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace spdlog {
class logger;
}

// Same numbers as spdlog's levels.
enum class LogLevel : std::int32_t {
    trace = 0,
    debug = 1,
    info = 2,
    warn = 3,
    err = 4,
    critical = 5,
    off = 6,
};

class SpdLogger {
public:
    // Builds "logger_spdlog" (colour console + daily file rotating at 00:00
    // local time, appending, three files kept), registers it, and creates the
    // console logger "spdlog" through spdlog's factory. filename is the base
    // name; each day's file gets "_YYYY-MM-DD" before the extension and its
    // directory is created when missing. An enLogLevel outside LogLevel leaves
    // spdlog's default, info. size_mb, num_files and callback are ignored.
    // Returns false, after printing "Log initialization failed: <reason>" on
    // standard output, when spdlog refuses: the file cannot be opened, or a
    // logger of the same name is registered already (so only the first
    // successful set-up in a process sticks, until releaseSpdLogger).
    static bool init(const std::string& filename, int size_mb, int num_files, LogLevel enLogLevel,
                     std::function<void(const std::string&)> callback);

    // Sets the level of the logger in spdlogger_. Does nothing before set-up
    // or for a value outside LogLevel.
    static void setLogLevel(LogLevel level);

    // The logger built by the last set-up that got that far; empty before.
    static std::shared_ptr<spdlog::logger> getSpdLog();

    // Empties spdlogger_ and removes "logger_spdlog" and "spdlog" from spdlog's
    // registry, so the host can set the log up again. The day's file closes
    // once the host holds no handle of its own to the logger.
    static void releaseSpdLogger();

    static std::shared_ptr<spdlog::logger> spdlogger_;

private:
    SpdLogger() = default;
};
