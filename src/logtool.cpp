/*
 * Exposes the library's spdlog-backed log to C hosts. Init sets it up at debug level, while write
 * and set-level check their arguments and then that a logger exists before touching it. Exported
 * level numbers are cast straight to LogLevel and spdlog levels, and the static assertion keeps
 * those casts valid.
 */
#include "logtool.h"

#include <spdlog/spdlog.h>

#include "exports.h"
#include "spdlogger.h"

namespace {

bool setUpHostLog(const std::string& logPath)
{
    return SpdLogger::init(logPath, 0, 0, LogLevel::debug, {});
}

// Excludes VESTRA_LOG_OFF, which vestraLogSetLevel accepts as a threshold but no record may carry.
bool isRecordLevel(int32_t level)
{
    return level >= VESTRA_LOG_TRACE && level <= VESTRA_LOG_CRITICAL;
}

}  // namespace

static_assert(VESTRA_LOG_TRACE == int(LogLevel::trace) && VESTRA_LOG_DEBUG == int(LogLevel::debug) &&
                  VESTRA_LOG_INFO == int(LogLevel::info) && VESTRA_LOG_WARN == int(LogLevel::warn) &&
                  VESTRA_LOG_ERROR == int(LogLevel::err) && VESTRA_LOG_CRITICAL == int(LogLevel::critical) &&
                  VESTRA_LOG_OFF == int(LogLevel::off),
              "the exported log levels are LogLevel's");

LogToolCtrl& LogToolCtrl::getInstance()
{
    static LogToolCtrl instance;
    return instance;
}

void LogToolCtrl::init(std::string strLogPath)
{
    setUpHostLog(strLogPath);
}

extern "C" int32_t vestraLogInit(const char* logPath)
{
    if (!logPath) {
        return TK_ERR_NULL;
    }
    // Uses the same fixed settings as LogToolCtrl::init but, unlike it, reports whether
    // SpdLogger::init succeeded.
    return setUpHostLog(logPath) ? TK_OK : TK_ERROR;
}

extern "C" int32_t vestraLogWrite(int32_t level, const char* text)
{
    if (!text) {
        return TK_ERR_NULL;
    }
    if (!isRecordLevel(level)) {
        return TK_ERR_INVALID_PARAM;
    }
    const auto logger = SpdLogger::getSpdLog();
    // Without a logger the text is not kept anywhere, and the call reports the service as not
    // started.
    if (!logger) {
        return TK_ERR_SERVICE_NOT_STARTED;
    }
    // A string_view is written as it is: braces in the host's text are no format.
    logger->log(static_cast<spdlog::level::level_enum>(level), spdlog::string_view_t(text));
    return TK_OK;
}

extern "C" int32_t vestraLogSetLevel(int32_t level)
{
    if (level < VESTRA_LOG_TRACE || level > VESTRA_LOG_OFF) {
        return TK_ERR_INVALID_PARAM;
    }
    if (!SpdLogger::getSpdLog()) {
        return TK_ERR_SERVICE_NOT_STARTED;
    }
    SpdLogger::setLogLevel(static_cast<LogLevel>(level));
    return TK_OK;
}
