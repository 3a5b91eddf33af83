#pragma once

// What tests read about their own process (Linux: /proc).

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "support/latch.h"

namespace process {

// Entries of a /proc/self directory: "/proc/self/task" counts threads,
// "/proc/self/fd" open descriptors (not counting the listing's own).
inline int entriesOf(const char* directory)
{
    DIR* dir = opendir(directory);
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        count += entry->d_name[0] != '.';
    }
    closedir(dir);
    return count - (std::string(directory) == "/proc/self/fd");
}

// The process's threads once none has come or gone for 200 ms (at most 5 s):
// a thread that drops a callback thread's reference on the library lives on
// for a moment after the thread it served.
inline int settledThreads()
{
    int count = entriesOf("/proc/self/task");
    auto steadySince = std::chrono::steady_clock::now();
    const auto until = steadySince + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() - steadySince < std::chrono::milliseconds(200) &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const int now = entriesOf("/proc/self/task");
        if (now != count) {
            count = now;
            steadySince = std::chrono::steady_clock::now();
        }
    }
    return count;
}

// Open descriptors that are sockets.
inline int socketsOpen()
{
    DIR* dir = opendir("/proc/self/fd");
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        char target[16] = {};
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        count += readlink(path.c_str(), target, sizeof(target) - 1) > 0 && std::string(target).rfind("socket:", 0) == 0;
    }
    closedir(dir);
    return count;
}

inline long residentKiB()
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

}  // namespace process
