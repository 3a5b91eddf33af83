/* A C host whose standard output misbehaves while it searches:
 *   trace_stream_host repeat COUNT   COUNT broadcast searches, one after another
 *   trace_stream_host demo           prints "input:[]", searches, prints "code:N devices"
 *   trace_stream_host result         prints "input:[]", searches, prints "code:C  data:TEXT"
 *                                    (the result itself, as the demonstration entry does)
 *   trace_stream_host result shutdown   the same, then searchDeviceShutdown and _Exit:
 *                                    the stream ends with what the shutdown left on it
 *   trace_stream_host midline        prints "input:[] ", searches, ends that line with
 *                                    "code:N devices"
 *   trace_stream_host closes         searches, prints "code:N devices", closes stdout,
 *                                    goes on running for 5 s and reports "exiting"
 *                                    as it returns from main
 *   trace_stream_host locked         another thread holds stdout's stdio lock for
 *                                    3 s from before the search (not on Windows)
 *   trace_stream_host memory         stdout is a memory stream during the search;
 *                                    what it caught is then printed (not on Windows)
 * Per search it reports "call K: MS ms, N devices" on standard error; after
 * "repeat" it reports "searched", reads a line from standard input (or its end)
 * and gives the library 2 s to write what waits before it exits. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "exports.h"

static int search(int call);

#ifdef _WIN32
#include <windows.h>

static long long nowMs(void)
{
    return (long long)GetTickCount64();
}

static void sleepMs(long ms)
{
    Sleep((DWORD)ms);
}

static int posixOnly(const char* scenario)
{
    fprintf(stderr, "trace_stream_host: %s is not available on Windows\n", scenario);
    return 2;
}

static int searchWhileLocked(void)
{
    return posixOnly("locked");
}

static int searchIntoMemory(void)
{
    return posixOnly("memory");
}
#else
#include <pthread.h>
#include <stdatomic.h>
#include <time.h>

static long long nowMs(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

static void sleepMs(long ms)
{
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

static void* holdStdout(void* holding)
{
    flockfile(stdout);
    atomic_store((atomic_int*)holding, 1);
    sleepMs(3000);
    funlockfile(stdout);
    return NULL;
}

static int searchWhileLocked(void)
{
    static atomic_int holding;
    pthread_t holder;
    pthread_create(&holder, NULL, holdStdout, &holding);
    while (!atomic_load(&holding)) {
        sleepMs(1);
    }
    const int devices = search(1);
    pthread_join(holder, NULL);
    printf("code:%d devices\n", devices);
    return 0;
}

static int searchIntoMemory(void)
{
    char* caught = NULL;
    size_t size = 0;
    FILE* const real = stdout;
    stdout = open_memstream(&caught, &size);
    search(1);
    fclose(stdout);
    stdout = real;
    fwrite(caught, 1, size, stdout);
    free(caught);
    return 0;
}
#endif

static int countDevices(const char* data)
{
    int count = 0;
    for (const char* at = strstr(data, "\"ip\":"); at; at = strstr(at + 1, "\"ip\":")) {
        ++count;
    }
    return count;
}

/* One broadcast search; reports it and returns its device count. */
static int search(int call)
{
    const long long start = nowMs();
    const SearchResult result = searchDevice("");
    const int devices = result.code == 0 ? countDevices(result.data) : 0;
    fprintf(stderr, "call %d: %lld ms, %d devices\n", call, nowMs() - start, devices);
    releaseSearchResult(result.data);
    return devices;
}

static int printResult(int shutDown)
{
    printf("input:[]\n");
    const long long start = nowMs();
    const SearchResult result = searchDevice("");
    fprintf(stderr, "call 1: %lld ms, %d devices\n", nowMs() - start, result.code == 0 ? countDevices(result.data) : 0);
    printf("code:%d  data:%s\n", (int)result.code, result.data);
    releaseSearchResult(result.data);
    if (shutDown) {
        fflush(stdout);
        searchDeviceShutdown();
        _Exit(0);
    }
    return 0;
}

static int closeAndGoOn(void)
{
    printf("code:%d devices\n", search(1));
    fclose(stdout);
    sleepMs(5000);
    fprintf(stderr, "exiting\n");
    return 0;
}

static int repeat(int count)
{
    for (int call = 1; call <= count; ++call) {
        search(call);
    }
    fprintf(stderr, "searched\n");
    char line[16];
    if (!fgets(line, sizeof line, stdin)) {
        line[0] = 0;
    }
    sleepMs(2000);
    return 0;
}

int main(int argc, char** argv)
{
    if (!getenv("VESTRA_PRIVLAN")) {
        fprintf(stderr, "trace_stream_host: searches the network; run it through scripts/privlan\n");
        return 2;
    }
    if (argc == 3 && strcmp(argv[1], "repeat") == 0) {
        return repeat(atoi(argv[2]));
    }
    if (argc == 2 && strcmp(argv[1], "demo") == 0) {
        printf("input:[]\n");
        printf("code:%d devices\n", search(1));
        return 0;
    }
    if (argc >= 2 && argc <= 3 && strcmp(argv[1], "result") == 0) {
        return printResult(argc == 3 && strcmp(argv[2], "shutdown") == 0);
    }
    if (argc == 2 && strcmp(argv[1], "midline") == 0) {
        printf("input:[] ");
        printf("code:%d devices\n", search(1));
        return 0;
    }
    if (argc == 2 && strcmp(argv[1], "closes") == 0) {
        return closeAndGoOn();
    }
    if (argc == 2 && strcmp(argv[1], "locked") == 0) {
        return searchWhileLocked();
    }
    if (argc == 2 && strcmp(argv[1], "memory") == 0) {
        return searchIntoMemory();
    }
    fprintf(stderr,
            "usage: trace_stream_host repeat COUNT | demo | result [shutdown] | midline | closes | locked | memory\n");
    return 2;
}
