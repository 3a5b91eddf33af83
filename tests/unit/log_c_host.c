/* The log's C functions called from C, as a C host calls them. log_test
 * checks the results and what reached the log file. */
#include "log_c_host.h"

#include <stddef.h>

#include "exports.h"

int logFromC(const char* logPath, int32_t results[LOG_FROM_C_CALLS])
{
    int call = 0;
    results[call++] = vestraLogWrite(VESTRA_LOG_ERROR, "before set-up");
    results[call++] = vestraLogSetLevel(VESTRA_LOG_INFO);
    results[call++] = vestraLogInit(NULL);
    results[call++] = vestraLogInit(logPath);
    results[call++] = vestraLogWrite(VESTRA_LOG_TRACE, "too fine for debug");
    results[call++] = vestraLogWrite(VESTRA_LOG_DEBUG, "debug {} kept as it is");
    results[call++] = vestraLogWrite(VESTRA_LOG_OFF, "off is no record level");
    results[call++] = vestraLogWrite(-1, "no level");
    results[call++] = vestraLogWrite(VESTRA_LOG_INFO, NULL);
    results[call++] = vestraLogSetLevel(VESTRA_LOG_OFF + 1);
    results[call++] = vestraLogSetLevel(VESTRA_LOG_WARN);
    results[call++] = vestraLogWrite(VESTRA_LOG_INFO, "below warn");
    results[call++] = vestraLogWrite(VESTRA_LOG_CRITICAL, "critical");
    results[call++] = vestraLogInit(logPath);
    results[call++] = vestraLogWrite(VESTRA_LOG_ERROR, "after a second set-up");
    return call;
}
