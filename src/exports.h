/* The library's search functions, for C and C++ hosts.
 *
 * A search request is a JSON text: an array of IPv4 address texts to query
 * directly, e.g. ["192.168.1.10","192.168.1.11"]; an empty text, NULL, white
 * space only or [] asks for one broadcast to 255.255.255.255. Each query goes to UDP
 * port 16601 (DEVICE_LISTENING_PORT). A device description is the JSON object the
 * device sent back with the member "ip" (the address it answered from) added,
 * serialised compactly with its members in name order.
 *
 * Loading the library opens no socket and starts no thread; the first search
 * does both. The socket and its receive thread stay until searchDeviceShutdown,
 * the end of the process or the unloading of the library; the threads that run
 * callbacks come and go with work. After fork() a child's first search opens
 * its own socket; the parent's searches go on undisturbed.
 *
 * By default the library writes one trace line per datagram sent or received
 * on the process's standard output; setTraceOutput or the environment variable
 * VESTRA_KIT_TRACE send them elsewhere. This header pulls in no JSON or logging
 * header. */
#ifndef VESTRA_KIT_EXPORTS_H
#define VESTRA_KIT_EXPORTS_H

#include <stdint.h>

#include "commondefine.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Result of searchDevice.
 *   code  TK_OK, or the error code (see searchDevice).
 *   data  never NULL. On TK_OK, a JSON array of descriptions; otherwise the
 *         error text. The caller owns it: a fresh copy from the C runtime's
 *         strdup. Release it with releaseSearchResult, which frees it with the
 *         runtime that allocated it; free() from that same runtime works too
 *         (on Windows, msvcrt.dll, which hosts built with MSVC or .NET cannot
 *         easily reach). The library keeps no pointer to it. */
typedef struct SearchResult {
    int32_t code;
    const char* data;
} SearchResult;

/* Called by searchDeviceAsync with a result code and a text.
 *   data  lent for the duration of the call only; copy it to keep it.
 * Thread: a request error arrives on the thread that called searchDeviceAsync,
 * before it returns. Descriptions arrive on one of the library's callback
 * threads: never a host thread, never the thread that receives datagrams, and
 * never while the library holds a lock.
 * Life of a callback thread: it ends after a second without work, so what a
 * host keeps per thread ends with it. A runtime that must attach a foreign
 * thread before it runs code attaches in the callback: .NET and Mono do so by
 * themselves; under JNI call AttachCurrentThreadAsDaemon (a daemon thread does
 * not hold up the VM's exit) when GetEnv says the thread is not attached, and
 * detach from a thread-exit hook (a pthread key destructor), not after each call:
 * the thread may serve the next reply.
 * Order: calls of one callback function never overlap, also across several
 * searches made with it (as when one lock guarded every callback), and one
 * search's calls come in the order its replies arrived. Different functions
 * may run at the same time, on different threads.
 * A callback may start searches (searchDeviceAsync, also with its own function,
 * or searchDevice, which then waits its 2 seconds on the callback thread) and
 * may wait for other host threads, such as a GUI thread that is itself starting
 * a search. One pattern waits for ever: a callback (or a host thread it waits
 * for) waiting until another call of the same function has run, e.g. for the
 * results of a search it started with its own function, or for a
 * searchDeviceAsync with its own function and a malformed request, whose error
 * call must wait for it. A slow or blocked callback holds up only its own
 * function: up to 16 MiB of each search's replies wait for it, newer ones are
 * dropped. A C++ exception escaping the callback is swallowed. A callback that
 * ends its own thread (pthread_exit, or an interpreter ending the thread at
 * exit) ends its search's deliveries.
 * Exit and unloading never wait for a callback: a process that returns from
 * main while a callback is blocked (waiting for the main thread, say) ends at
 * once; a dlclose while callbacks run returns at once and the library unloads
 * itself when the last running callback has returned. */
typedef void (*ToolkitCallback)(uint16_t code, const char* data);

/* Sends a discovery query to each address of iplist (see the top of this
 * file), then sleeps exactly TK_SEARCH_TIMEOUT (2) seconds on the calling
 * thread, holding no lock, and returns what arrived meanwhile. Neither a reply
 * nor an error ends the wait early. Each distinct description appears once.
 *   TK_OK                  JSON array of descriptions, in no particular order
 *   TK_ERR_TIMEOUT         "No device found in 2 seconds"
 *   TK_ERR_INVALID_PARAM   "IP format error"   (an element is no IPv4 address; nothing was sent)
 *   TK_ERR_JSON_EXCEPTION  "JSON parse error"  (not JSON, or an element is no text; nothing was sent)
 *   TK_ERR_NETWORK         "No network socket could be opened"  (nothing could be sent;
 *                          the next search tries again)
 * Replies that are not JSON are left out. A reply arriving after the call has
 * returned changes nothing. Safe to call from several threads at once; each
 * call has its own wait. Release data with releaseSearchResult.
 * Queries to a long list are paced so the kernel's neighbour table is never
 * overrun: at most 384 addresses that have not answered yet wait at once, each
 * up to 3.5 s, so the 2 seconds reach the first 400 or so silent addresses (and
 * every one that answers); the queries not sent by then are dropped. Sweep a
 * large block in chunks (see docs/troubleshooting.md). */
SearchResult searchDevice(const char* iplist);

/* Frees a SearchResult's data with the C runtime that allocated it. NULL is
 * ignored. Release each text once. */
void releaseSearchResult(const char* data);

/* Starts the same search and returns at once. callBack receives:
 *   TK_OK with each distinct description, on a callback thread, as it arrives;
 *   TK_ERR_INVALID_PARAM, TK_ERR_JSON_EXCEPTION or TK_ERR_NETWORK with the
 *   texts above, once, on the calling thread before this returns (and nothing
 *   is sent).
 * A reply body that is not JSON is passed on unchanged, also with TK_OK.
 * There is no end-of-search call: callBack stays registered for a directed
 * address until that address first answers, and for a broadcast until the next
 * broadcast search replaces it. So the function must stay valid (and its
 * module loaded) for the life of the process. A NULL callBack sends nothing.
 * See ToolkitCallback for the threads it runs on. */
void searchDeviceAsync(const char* data, ToolkitCallback callBack);

/* Ends every search: no callback is called after it returns, searchDevice calls
 * still waiting return what they had, the socket is closed and every thread of
 * the library has ended. To keep that promise it waits for the callbacks that
 * are running: a callback that never returns, or waits for the thread calling
 * searchDeviceShutdown, makes it wait for ever (it cannot tell a slow callback
 * from a stuck one). A process that simply ends, or unloads the library, needs
 * no call and waits for no callback. The next search starts afresh. Safe from
 * any thread and more than once. Called from inside a callback it does nothing
 * (that thread cannot wait for itself). Use it when a window or plug-in that
 * searched closes, or at the end of a script, once no callback is blocked. */
void searchDeviceShutdown(void);

/* Where the trace lines go (see setTraceOutput). */
enum {
    TRACE_OUTPUT_OFF = 0,
    TRACE_OUTPUT_STDOUT = 1, /* the default */
    TRACE_OUTPUT_STDERR = 2
};

/* Chooses where the library writes its trace lines from now on: one of the
 * TRACE_OUTPUT_ values; any other value is ignored. A host that never calls it
 * gets what the environment variable VESTRA_KIT_TRACE says (off, stdout or
 * stderr), read once at the first search; unset or any other text means
 * stdout. A call, before or after that, wins over the variable. Safe from any
 * thread, at any time, also before the first search.
 * Writing trace lines never waits for the stream: lines it cannot take at once
 * (a pipe nobody reads, another thread holding its stdio lock) wait in a queue
 * of 256 KiB, then are dropped; once writes resume, one line
 * "trace: N lines dropped" says how many. */
void setTraceOutput(int mode);

#ifdef __cplusplus
}

/* Kept for compatibility: returns 0 and does nothing (C++ name, not C linkage).
 * The host's optional log is set up with LogToolCtrl::init (logtool.h) or
 * SpdLogger::init (spdlogger.h). */
int initLog();
#endif

#endif
