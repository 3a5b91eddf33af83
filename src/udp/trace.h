#pragma once

#include <string>
#include <utility>

#include <fmt/format.h>

// Where trace lines go. The numbers are those of the exported TRACE_OUTPUT_ constants.
enum class TraceDestination : int {
    nowhere = 0,
    standardOutput = 1,
    standardError = 2,
};

// Chooses the destination from now on; a number that names none is ignored.
void chooseTraceDestination(int destination);
// The destination VESTRA_KIT_TRACE names, unless one was chosen already.
void readTraceEnvironmentOnce();
// False while trace lines go nowhere.
bool tracing();

// Hands whole lines to the stream without ever waiting for it, each written
// whole or not at all, never inside a line the host began: what the stream
// cannot take at once waits in a bounded queue; beyond that lines are dropped
// and counted, and a "trace: N lines dropped" line says so once writes resume.
void traceLines(std::string lines);

template <typename... Args>
void trace(fmt::format_string<Args...> format, Args&&... args)
{
    if (tracing()) {
        traceLines(fmt::format(format, std::forward<Args>(args)...));
    }
}

// Waits a little, with a bound, for waiting lines to reach the stream when it
// takes them: a synchronous search ends with its lines out, before the host
// prints its result.
void drainTrace();
// Ends the thread that retries waiting lines. On Linux the waiting lines then go
// out while the stream takes them, for about a second at most; those left are
// dropped and counted, and the "trace: N lines dropped" line goes last when the
// stream has room for it. Tracing later starts afresh.
void stopTrace();
