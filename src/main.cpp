#include <cstdio>
#include <string>

#include "exports.h"

// Demonstration entry: searches for the addresses given as the only argument,
// or by broadcast, and prints the result.
extern "C" int main(int argc, char** argv)
{
    std::string request;
    if (argc == 2) {
        request = argv[1];
        std::printf("input:%s\n", request.c_str());
    }
    const SearchResult result = searchDevice(request.c_str());
    std::printf("code:%d  data:%s\n", result.code, result.data);
    std::fflush(stdout);
    releaseSearchResult(result.data);
    return 0;
}
