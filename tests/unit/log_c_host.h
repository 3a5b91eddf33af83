#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum { LOG_FROM_C_CALLS = 15 };

/* Sets the log up with logPath and writes records through the C functions;
 * each call's result goes to results, in order. Returns the number of calls. */
int logFromC(const char* logPath, int32_t results[LOG_FROM_C_CALLS]);

#ifdef __cplusplus
}
#endif
