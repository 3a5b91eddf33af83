#include "logtool.h"

#include "spdlogger.h"

LogToolCtrl& LogToolCtrl::getInstance()
{
    static LogToolCtrl instance;
    return instance;
}

void LogToolCtrl::init(std::string strLogPath)
{
    SpdLogger::init(strLogPath, 0, 0, LogLevel::debug, {});
}
