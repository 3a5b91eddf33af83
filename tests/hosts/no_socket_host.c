/* A C host in a sandbox that allows it no socket (tests/support/no_sockets.c
 * preloaded): no_socket_host REQUEST
 * Starts searchDeviceAsync(REQUEST), then runs searchDevice(REQUEST) and a
 * vestraSearchRun of REQUEST, and prints
 *   async calls:N then:M   (callback calls when searchDeviceAsync returned, and
 *                           when searchDevice had returned)
 *   sync code:N data:TEXT waited:MS
 *   run code:N data:TEXT */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include "exports.h"

static atomic_int calls;

static void onResult(uint16_t code, const char* data)
{
    (void)code;
    (void)data;
    atomic_fetch_add(&calls, 1);
}

static long millisecondsSince(const struct timespec* start)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - start->tv_sec) * 1000L + (now.tv_nsec - start->tv_nsec) / 1000000L;
}

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: no_socket_host REQUEST\n");
        return 2;
    }
    if (!getenv("VESTRA_PRIVLAN")) {
        fprintf(stderr, "no_socket_host: searches the network; run it through scripts/privlan\n");
        return 2;
    }
    if (socket(AF_INET, SOCK_DGRAM, 0) >= 0) {
        fprintf(stderr, "no_socket_host: a socket could be opened; preload no_sockets\n");
        return 2;
    }

    searchDeviceAsync(argv[1], onResult);
    const int callsAtReturn = atomic_load(&calls);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const SearchResult sync = searchDevice(argv[1]);
    const long waited = millisecondsSince(&start);
    printf("async calls:%d then:%d\n", callsAtReturn, atomic_load(&calls));
    printf("sync code:%d data:%s waited:%ld\n", (int)sync.code, sync.data, waited);
    releaseSearchResult(sync.data);

    VestraSearch* search = vestraSearchNew(argv[1]);
    const SearchResult run = vestraSearchRun(search);
    printf("run code:%d data:%s\n", (int)run.code, run.data);
    releaseSearchResult(run.data);
    vestraSearchFree(search);
    return 0;
}
