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
 * on the process's standard output, and one line
 * "search: N queries not sent, M addresses never asked" for a search that
 * ended with queries still waiting for the query pace (at most 384 addresses
 * wait for address resolution at once, so a sweep of a large block of silent
 * addresses asks only part of it within searchDevice's 2 seconds: its code 4
 * then may mean that addresses were never asked, which this line tells);
 * setTraceOutput or the environment variable VESTRA_KIT_TRACE send them
 * elsewhere. This header pulls in no JSON or logging
 * header.
 *
 * Every compiler can call the C functions of this header, MSVC and clang-cl
 * included. The C++ classes the library also exports (LogToolCtrl, SpdLogger,
 * SearchDevice, ...) carry GCC's names and libstdc++ types: only GCC-compatible
 * compilers (GCC, clang, mingw-w64) can link them. */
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
 * Order: the calls of all searchDeviceAsync searches, whatever their
 * functions, run one at a time (as when one lock guarded every callback),
 * request errors included, also across searchDeviceShutdown and the searches
 * started after it; one search's calls come in the order its replies arrived.
 * The vestraSearch callbacks are not in that turn (see vestraSearchSetCallbacks).
 * A callback may start searches (searchDeviceAsync, or searchDevice, which then
 * waits its 2 seconds on the callback thread; a malformed request's error call
 * then comes at once, on that thread) and may wait for other host threads, such
 * as a GUI thread that is itself starting a search. One pattern waits for ever:
 * a callback (or a host thread it waits for) waiting until another
 * searchDeviceAsync call has run, of any function: e.g. for the results of a
 * search it started, or for a host thread whose searchDeviceAsync has a
 * malformed request, whose error call must wait for the running callback to
 * return. A slow or blocked callback holds up every other searchDeviceAsync
 * callback (not searchDevice, nor vestraSearch callbacks): up to 16 MiB of each
 * search's replies wait for it, newer ones are dropped. A search passes on new
 * descriptions until those it passed take 64 MiB (as searchDevice). What a
 * search dropped is traced ("search: N replies dropped, memory bound reached")
 * when it is let go: a broadcast search when the next replaces it, a directed
 * one after its answer. A C++ exception escaping the callback is swallowed. A callback that
 * ends its own thread (pthread_exit, or an interpreter ending the thread at
 * exit) ends its search's deliveries.
 * Exit and unloading never wait for a callback: a process that returns from
 * main while a callback is blocked (waiting for the main thread, say) ends at
 * once; a dlclose returns at once and the library unloads itself when the last
 * running callback has returned, and no earlier than 2 s after the last
 * searchDeviceAsync started (the time its devices have to answer; a
 * vestraSearch keeps it loaded until its onEnd has returned). A reply that
 * arrives later than those 2 s, while no search with callbacks runs, waits for
 * the next searchDeviceAsync or vestraSearchStart and reaches its callback then. */
typedef void (*ToolkitCallback)(uint16_t code, const char* data);

/* Sends a discovery query to each address of iplist (see the top of this
 * file), then sleeps exactly TK_SEARCH_TIMEOUT (2) seconds on the calling
 * thread, holding no lock, and returns what arrived meanwhile. Neither a reply
 * nor an error ends the wait early. Each distinct description appears once.
 *   TK_OK                  JSON array of descriptions, in no particular order
 *   TK_ERR_TIMEOUT         "No device found in 2 seconds"
 *   TK_ERR_INVALID_PARAM   "IP format error"   (an element is no IPv4 address; nothing was sent)
 *   TK_ERR_JSON_EXCEPTION  "JSON parse error"  (not JSON, or an element is no text; nothing was sent)
 * When no socket can be opened nothing is sent, and the result is
 * TK_ERR_TIMEOUT as when nobody answers (the next search tries again; a
 * vestraSearch tells the two apart with TK_ERR_NETWORK).
 * Replies that are not JSON are left out. A reply arriving after the call has
 * returned changes nothing. The descriptions a search keeps (its array, and
 * what it needs to tell repeats) take at most about 64 MiB, room for some
 * 100,000 devices: beyond that, replies with new descriptions are dropped, and
 * the trace says "search: N replies dropped, memory bound reached" (as it does
 * for replies dropped while 16 MiB of them waited), so a LAN peer's flood of
 * distinct replies cannot take the host's memory. Safe to call from several threads at once; each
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
 *   TK_ERR_INVALID_PARAM or TK_ERR_JSON_EXCEPTION with the texts above, once,
 *   on the calling thread before this returns (and nothing is sent).
 * With no socket to send through, nothing is sent and no call comes.
 * A reply body that is not JSON is passed on unchanged, also with TK_OK.
 * There is no end-of-search call: callBack stays registered for a directed
 * address until that address first answers, and for a broadcast until the next
 * searchDeviceAsync broadcast replaces it (a searchDevice or vestraSearch
 * broadcast collects beside it). So the function must stay valid (and its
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
 * any thread and more than once. It also returns only after the onEnd of each
 * vestraSearch it ends has returned, or that another thread is calling. Called
 * from inside a callback it does nothing (that thread cannot wait for itself). Use it when a window or plug-in that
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
 * "trace: N lines dropped" says how many. Each line is written whole, never
 * inside a line the host's stdio has begun. At searchDeviceShutdown and at the
 * end of the process, waiting lines get a last write of about a second at most;
 * the count of those lost is the last line. */
void setTraceOutput(int mode);

/* ---- Searches that the host controls ------------------------------------
 *
 * The functions above keep their fixed behaviour: one query per target, a
 * 2-second wait, no end call. The vestraSearch functions below make searches
 * whose time-out, repeated queries and interface the host chooses, that call
 * back with a context pointer, report their end once and can be cancelled.
 * Each such search receives every reply meant for it for its whole life,
 * whatever other searches (of either kind) start or end meanwhile, and leaves
 * nothing behind when it ends.
 *
 *     VestraSearch* search = vestraSearchNew("");       (a broadcast)
 *     vestraSearchSetTimeout(search, 3000);
 *     vestraSearchSetCallbacks(search, onDevice, onEnd, &myState);
 *     vestraSearchStart(search);                        (returns at once)
 *     ...                                               (onDevice, then onEnd once)
 *     vestraSearchFree(search);
 *
 * A handle makes one search. Settings are made before it starts; setters return
 * TK_OK, TK_ERR_NULL (no handle), TK_ERR_INVALID_PARAM (a value out of range,
 * nothing changed) or TK_ERR_ALREADY_DONE (the search has started). New settings
 * come as new setters, so hosts built against this header keep working. */

#define VESTRA_KIT_VERSION_MAJOR 1
#define VESTRA_KIT_VERSION_MINOR 1
#define VESTRA_KIT_VERSION_PATCH 0
#define VESTRA_KIT_VERSION "1.1.0"

/* The library's version text, "MAJOR.MINOR.PATCH", e.g. "1.1.0": that of the
 * library loaded, which may be newer than the header a host was built with.
 * Static; never NULL. */
const char* vestraVersion(void);

typedef struct VestraSearch VestraSearch;

/* One device description, lent to VestraDeviceCallback for the call only. */
typedef struct VestraDevice {
    uint32_t size;           /* sizeof(VestraDevice) in the library: later versions append members */
    const char* description; /* as searchDeviceAsync gives it: the JSON object with "ip" added,
                                or the body unchanged when it is not a JSON object */
    const char* ip;          /* the address the reply came from, dotted decimal */
} VestraDevice;

/* How a search ended (VestraSearchEnd.reason). */
enum {
    VESTRA_END_TIMED_OUT = 1,     /* its time-out passed */
    VESTRA_END_ALL_ANSWERED = 2,  /* a search by address: every address answered */
    VESTRA_END_CANCELLED = 3,     /* vestraSearchCancel or vestraSearchFree */
    VESTRA_END_SHUT_DOWN = 4,     /* searchDeviceShutdown */
    VESTRA_END_REQUEST_ERROR = 5, /* the address list or the interface was wrong; nothing was sent */
    VESTRA_END_NO_SOCKET = 6      /* no socket could be opened; nothing was sent */
};

/* The end of a search, lent to VestraEndCallback for the call only. */
typedef struct VestraSearchEnd {
    uint32_t size;      /* sizeof(VestraSearchEnd) in the library: later versions append members */
    int32_t reason;     /* one of the VESTRA_END_ values */
    int32_t code;       /* TK_OK, or the error's code: TK_ERR_INVALID_PARAM, TK_ERR_JSON_EXCEPTION,
                           TK_ERR_NOT_FOUND (unknown interface), TK_ERR_NETWORK */
    const char* text;   /* "" or the error's text, as searchDevice returns it, or
                           "Unknown interface: NAME" */
    uint32_t delivered; /* distinct descriptions passed to the device callback */
    uint32_t notSent;   /* addresses never asked: their queries still waited for the
                           query pace when the search ended (a trace line
                           "search: N queries not sent, M addresses never asked"
                           says so too); 0 when every address was asked */
    uint32_t dropped;   /* replies the search dropped at its memory bounds: while 16 MiB of replies
                           waited for its callbacks, or once the descriptions it kept to tell
                           repeats reached 64 MiB (a flood of distinct replies; real devices'
                           descriptions fill it at about 100,000 devices). 0 normally */
} VestraSearchEnd;

typedef void (*VestraDeviceCallback)(void* context, const VestraDevice* device);
typedef void (*VestraEndCallback)(void* context, const VestraSearchEnd* end);

/* A new search of the addresses in iplist (the request of searchDevice: NULL or
 * "" for a broadcast), not started yet. The text is copied and checked when the
 * search starts. NULL only when memory ran out. Free it with vestraSearchFree. */
VestraSearch* vestraSearchNew(const char* iplist);

/* How long the search collects replies, in milliseconds, from 1 up to
 * 86,400,000 (a day); by default 2000. A search by address ends earlier when
 * every address has answered. */
int32_t vestraSearchSetTimeout(VestraSearch* search, uint32_t milliseconds);

/* Queries per target, from 1 to 64 (by default VESTRA_DEFAULT_QUERIES), the
 * first at the start and the others spacingMilliseconds apart, from 1 to 60,000
 * (by default VESTRA_DEFAULT_QUERY_SPACING_MS), as long as the time-out lasts.
 * A repeated query by address goes only to the addresses that have not
 * answered yet; a broadcast is repeated in full. Every distinct description
 * still reaches the host once. On a LAN that loses no datagram, a search by
 * address costs one query and one reply per device that answers, as the fixed
 * API; a broadcast with the defaults costs 4 queries and 4 replies per device.
 * The defaults find every device of a LAN that loses 10% of the datagrams each
 * way in almost every search, where one query misses 1 in 5 (docs/performance.md). */
int32_t vestraSearchSetRepeats(VestraSearch* search, uint32_t queries, uint32_t spacingMilliseconds);
#define VESTRA_DEFAULT_QUERIES 4
#define VESTRA_DEFAULT_QUERY_SPACING_MS 200

/* Limits the search to one network interface, named (Linux: "eth0"; Windows:
 * the adapter's name as Windows shows it, e.g. "Ethernet 2", or its GUID name)
 * or given by one of its IPv4 addresses ("192.168.1.7"). Its queries leave only
 * through that interface, and only replies that arrived on it count. The name
 * is looked up when the search starts: one the host does not have then ends
 * the search with TK_ERR_NOT_FOUND and "Unknown interface: NAME", and nothing is
 * sent. NULL or "" means every interface, the default. */
int32_t vestraSearchSetInterface(VestraSearch* search, const char* nameOrAddress);

/* The functions the search calls, and the pointer it passes to them. Either
 * function may be NULL. onDevice gets each distinct description once, in the
 * order the replies arrived; then onEnd is called exactly once, after the last
 * onDevice, for every search that was started (also one that failed to start).
 * Threads: the library's callback threads (see ToolkitCallback for their life
 * and for runtimes that attach threads), never a host thread, except that a
 * search ended from a host thread calls onEnd on that thread: inside
 * vestraSearchCancel, vestraSearchFree or searchDeviceShutdown. A process that
 * ends, or unloads the library, calls no onEnd. Calls of one search never
 * overlap; calls of different searches may run at the same time, also when
 * they share functions, and beside searchDeviceAsync's callbacks. A callback
 * may start, cancel and free searches, its
 * own included (see vestraSearchCancel). */
int32_t vestraSearchSetCallbacks(VestraSearch* search, VestraDeviceCallback onDevice, VestraEndCallback onEnd,
                                 void* context);

/* Starts the search and returns at once: TK_OK, or the error that also reaches
 * onEnd (TK_ERR_INVALID_PARAM, TK_ERR_JSON_EXCEPTION, TK_ERR_NOT_FOUND,
 * TK_ERR_NETWORK; then nothing was sent; TK_ERROR when the library could not
 * get a thread or memory for it, and then onEnd came before this returned).
 * TK_ERR_ALREADY_DONE for a handle that was started before, TK_ERR_NULL
 * without a handle: those call nothing. */
int32_t vestraSearchStart(VestraSearch* search);

/* Runs the search on the calling thread, with the same settings, and returns
 * when it ends, like searchDevice: TK_OK with the JSON array of the distinct
 * descriptions that are JSON (also when another thread ended it after some
 * arrived); TK_ERR_TIMEOUT "No device found in S seconds" (S the time-out in
 * seconds, e.g. 0.5); the request errors with their texts, TK_ERR_NOT_FOUND
 * "Unknown interface: NAME" included; TK_ERR_INTERRUPTED "Search cancelled" or
 * "Search shut down" when it was ended with nothing found. The callbacks set
 * are not called. Another thread may cancel it; free the handle only after
 * this returned. Release data with releaseSearchResult. */
SearchResult vestraSearchRun(VestraSearch* search);

/* Ends a running search. When it returns, no callback of the search runs any
 * more and onEnd has been called (with VESTRA_END_CANCELLED, on this thread)
 * and has returned, unless the search had ended already; it waits for a
 * callback of the search that is running on another thread, onEnd included
 * (another thread's cancel, free or shutdown may be calling it). Called from
 * inside one of the search's own callbacks, onEnd included, it returns at
 * once: no onDevice follows, and onEnd comes on the same thread as soon as
 * that callback returns. So a callback of the search that waits for the
 * thread calling cancel (a GUI thread, say) makes both wait for ever.
 * Cancelling a search that has not started, or whose onEnd has returned, does
 * nothing. Returns TK_OK, or TK_ERR_NULL. */
int32_t vestraSearchCancel(VestraSearch* search);

/* Cancels the search if it runs (as vestraSearchCancel: it returns once onEnd
 * has returned, whichever thread calls it) and frees the handle; the handle may
 * not be used afterwards. NULL is ignored. From inside one of the search's own
 * callbacks, the rest happens as that callback returns. */
void vestraSearchFree(VestraSearch* search);

/* ---- The optional log -------------------------------------------------
 *
 * A log the host may set up and write to: every record goes to standard
 * output and to one file per local day, at most three files kept, each line
 * "[2024-10-12 09:41:07.123456] I [4242] text" (time, level letter, thread id,
 * text). The library never sets it up and never writes to it. These functions
 * set up the same log as LogToolCtrl::init (logtool.h) and suit every host;
 * the C++ classes of logtool.h and spdlogger.h, like every C++ class of the
 * library (SearchDevice, ...), can be linked only by GCC-compatible compilers
 * (GCC, clang, mingw-w64), never by MSVC or clang-cl. */

/* Record levels, LogLevel's numbers. VESTRA_LOG_OFF, as a level, writes nothing. */
enum {
    VESTRA_LOG_TRACE = 0,
    VESTRA_LOG_DEBUG = 1,
    VESTRA_LOG_INFO = 2,
    VESTRA_LOG_WARN = 3,
    VESTRA_LOG_ERROR = 4,
    VESTRA_LOG_CRITICAL = 5,
    VESTRA_LOG_OFF = 6
};

/* Sets the log up at level VESTRA_LOG_DEBUG, as LogToolCtrl::init(logPath)
 * does. logPath is the files' base name: "logs/host.log" writes the day's
 * records to logs/host_2024-10-12.log, creating logs/ when it is missing.
 * Returns TK_OK; TK_ERR_NULL for NULL; TK_ERROR after printing
 * "Log initialization failed: REASON" on standard output, when the file cannot
 * be opened or the log was set up already in this process (the first set-up
 * stays). Call it once, before other threads use the log. */
int32_t vestraLogInit(const char* logPath);

/* Writes text as one record of the given level (VESTRA_LOG_TRACE up to
 * VESTRA_LOG_CRITICAL) when the log's level lets it through; the text is taken
 * as it is, with no formatting. Returns TK_OK; TK_ERR_NULL for a NULL text;
 * TK_ERR_INVALID_PARAM for another level; TK_ERR_SERVICE_NOT_STARTED before
 * the log was set up. Safe from any thread once it is set up. */
int32_t vestraLogWrite(int32_t level, const char* text);

/* From now on only records of this level or above are written; VESTRA_LOG_OFF
 * writes none. Returns TK_OK, TK_ERR_INVALID_PARAM (outside the VESTRA_LOG_
 * values; nothing changed) or TK_ERR_SERVICE_NOT_STARTED. */
int32_t vestraLogSetLevel(int32_t level);

#ifdef __cplusplus
}

/* Kept for compatibility: returns 0 and does nothing (C++ name, not C linkage).
 * The host's optional log is set up with vestraLogInit, LogToolCtrl::init
 * (logtool.h) or SpdLogger::init (spdlogger.h). */
int initLog();
#endif

#endif
