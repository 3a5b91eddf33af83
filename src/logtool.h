#pragma once

#include <string>

// Sets up the host's log with the usual settings. Nothing in the library calls it.
class LogToolCtrl {
public:
    LogToolCtrl(const LogToolCtrl&) = delete;
    LogToolCtrl& operator=(const LogToolCtrl&) = delete;

    static LogToolCtrl& getInstance();

    // SpdLogger::init(strLogPath, 0, 0, LogLevel::debug, {}); a failure shows
    // only as the line SpdLogger::init prints.
    static void init(std::string strLogPath);

private:
    LogToolCtrl() = default;
    ~LogToolCtrl() = default;
};
