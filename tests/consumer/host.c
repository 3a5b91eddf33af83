/* A C host: one synchronous search. The request is argv[1]; none means broadcast.
 * Prints "result code=N data=TEXT" and exits 0 only when devices were found. */
#include <stdio.h>

#include <Vestra_kit/exports.h>

int main(int argc, char** argv)
{
    const SearchResult result = searchDevice(argc > 1 ? argv[1] : NULL);
    const int found = result.code == TK_OK;

    printf("result code=%d data=%s\n", (int)result.code, result.data);
    releaseSearchResult(result.data); /* the host owns the result text */
    return found ? 0 : 1;
}
