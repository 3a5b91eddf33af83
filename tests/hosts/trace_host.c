/* A C host for the trace switch: trace_host MODE REQUEST
 * MODE "-" leaves the choice to VESTRA_KIT_TRACE, a number is passed to
 * setTraceOutput first. Then one searchDevice(REQUEST), whose result it prints
 * on standard output as "code:N data:TEXT". */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "exports.h"

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: trace_host MODE REQUEST\n");
        return 2;
    }
    if (!getenv("VESTRA_PRIVLAN")) {
        fprintf(stderr, "trace_host: searches the network; run it through scripts/privlan\n");
        return 2;
    }
    if (strcmp(argv[1], "-") != 0) {
        setTraceOutput(atoi(argv[1]));
    }
    const SearchResult result = searchDevice(argv[2]);
    printf("code:%d data:%s\n", (int)result.code, result.data);
    releaseSearchResult(result.data);
    return 0;
}
