#pragma once

// What tests read about their own process, and a one-shot signal between threads.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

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

// Opened once; every wait returns from then on.
class Latch {
public:
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

    bool waitOpen(std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_open; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_open = false;
};

}  // namespace process
