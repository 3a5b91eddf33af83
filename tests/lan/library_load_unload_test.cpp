// Loading, searching and unloading the library many times in one process, and
// leaving a process while a flood of replies arrives. This test does not link
// the library: it loads it at run time so that unloading really unmaps it.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "exports.h"
#include "support/privlan.h"
#include "support/process.h"

#ifndef VESTRA_KIT_SANITIZED  // the sanitizers' runtimes intercept these themselves
// The executable exports these, so every call of the process, the library's
// too, comes here first: the loader is watched by the thread that asks it.
namespace loaderwatch {

thread_local bool hostThread = false;  // set by the test's own threads
std::atomic<int> referencesOnHostThreads{0};
std::atomic<int> referencesOnLibraryThreads{0};
std::atomic<int> cancels{0};
std::atomic<int> asynchronousCancellations{0};

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace loaderwatch

extern "C" void* dlopen(const char* file, int mode)
{
    static const auto real = loaderwatch::next<void* (*)(const char*, int)>("dlopen");
    if (mode & RTLD_NOLOAD) {  // a reference on what is loaded already: the library's own
        ++(loaderwatch::hostThread ? loaderwatch::referencesOnHostThreads : loaderwatch::referencesOnLibraryThreads);
    }
    return real(file, mode);
}

extern "C" int pthread_cancel(pthread_t thread)
{
    static const auto real = loaderwatch::next<int (*)(pthread_t)>("pthread_cancel");
    ++loaderwatch::cancels;
    return real(thread);
}

extern "C" int pthread_setcanceltype(int type, int* previous)
{
    static const auto real = loaderwatch::next<int (*)(int, int*)>("pthread_setcanceltype");
    if (type == PTHREAD_CANCEL_ASYNCHRONOUS) {
        ++loaderwatch::asynchronousCancellations;
    }
    return real(type, previous);
}
#endif

namespace {

using process::entriesOf;

// Each cycle waits for the unload, which comes 2 s after its search started
// (the library keeps itself loaded that long for the search's answers).
constexpr int CYCLES = 40;

// The header only names the types: the functions come from dlsym, so a call
// through these pointers matches the definitions exactly.
using SearchAsync = decltype(&searchDeviceAsync);
using Search = decltype(&searchDevice);
using Release = decltype(&releaseSearchResult);

std::atomic<int> replies{0};

void onReply(uint16_t, const char*)
{
    ++replies;
}

bool isMapped(const std::string& library)
{
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find(library) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A callback running when the host unloads keeps the library loaded until the
// callbacks in progress have returned; then it unloads by itself.
bool unmapsSoon(const std::string& library)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (isMapped(library)) {
        if (std::chrono::steady_clock::now() > limit) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// One cycle: load, start a broadcast search, unload while replies still arrive.
void loadSearchUnload(const std::string& library)
{
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto search = reinterpret_cast<SearchAsync>(dlsym(handle, "searchDeviceAsync"));
    ASSERT_NE(search, nullptr);
    const int before = replies;
    search("", onReply);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (replies == before && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_GT(replies, before) << "no reply arrived";
    ASSERT_EQ(dlclose(handle), 0);
    EXPECT_TRUE(unmapsSoon(library)) << "the library stayed loaded";
}

TEST(Lifecycle, LoadSearchUnloadCyclesLeaveNoDescriptorOrThreadBehind)
{
    // Replies spread over 3 s, so every unload (2 s after its search began)
    // happens while replies still arrive.
    privlan::Devices devices({"--devices", "100", "--spread-ms", "3000"});
    const std::string library = privlan::requiredEnv("VESTRA_LIBRARY");
    loadSearchUnload(library);  // the first load also brings in the library's own dependencies
    const int descriptors = entriesOf("/proc/self/fd");
    const int threads = process::settledThreads();
    for (int cycle = 0; cycle < CYCLES && !HasFailure(); ++cycle) {
        loadSearchUnload(library);
        ASSERT_FALSE(isMapped(library)) << "cycle " << cycle << ": the library stayed loaded";
    }
    EXPECT_EQ(entriesOf("/proc/self/fd"), descriptors);
    EXPECT_EQ(process::settledThreads(), threads);
}

#ifndef VESTRA_KIT_SANITIZED
// An unload holds the loader while our destructors join our threads: a thread
// of ours that asked the loader then would wait for ever, and cancelling it
// there is not safe. Only the host's threads may take the library's reference.
TEST(Lifecycle, TheLoaderIsAskedForAReferenceOnHostThreadsOnlyAndNoThreadIsCancelled)
{
    privlan::Devices devices({"--devices", "100", "--spread-ms", "1000"});
    const std::string library = privlan::requiredEnv("VESTRA_LIBRARY");
    loaderwatch::hostThread = true;
    for (std::atomic<int>* count : {&loaderwatch::referencesOnHostThreads, &loaderwatch::referencesOnLibraryThreads,
                                    &loaderwatch::cancels, &loaderwatch::asynchronousCancellations}) {
        *count = 0;  // what the tests before counted
    }
    for (int cycle = 0; cycle < 5 && !HasFailure(); ++cycle) {
        loadSearchUnload(library);
    }
    EXPECT_GT(loaderwatch::referencesOnHostThreads + loaderwatch::referencesOnLibraryThreads, 0)
        << "no reference on the library was seen taken";
    EXPECT_EQ(loaderwatch::referencesOnLibraryThreads, 0) << "a thread of the library asked the loader";
    EXPECT_EQ(loaderwatch::cancels, 0);
    EXPECT_EQ(loaderwatch::asynchronousCancellations, 0);
}
#endif

std::atomic<int> lastDeviceCalls{0};

void onLastDevice(uint16_t code, const char* data)
{
    if (code == 0 && std::string(data).find("\"ip\":\"10.77.128.1\"") != std::string::npos) {
        ++lastDeviceCalls;
    }
}

// The library keeps itself loaded for a search's answers, and only for a
// while: more silent addresses than the pace lets wait for resolution at once
// delay the last query by seconds, and its device must still reach the callback.
TEST(Lifecycle, AnAsynchronousSweepGetsTheDeviceItAsksAfterThePace)
{
    privlan::Devices device({"--devices", "1"});  // 10.77.128.1, the request's last address
    std::string request = "[";
    for (const char* network : {"10.77.1.", "10.77.10."}) {  // on the link, nobody there
        for (int host = 1; host <= 200; ++host) {
            request += std::string("\"") + network + std::to_string(host) + "\",";
        }
    }
    request += "\"10.77.128.1\"]";
    const std::string library = privlan::requiredEnv("VESTRA_LIBRARY");
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto search = reinterpret_cast<SearchAsync>(dlsym(handle, "searchDeviceAsync"));
    ASSERT_NE(search, nullptr);
    search(request.c_str(), onLastDevice);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (lastDeviceCalls == 0 && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(lastDeviceCalls, 1) << "the last device's answer did not reach the callback";
    ASSERT_EQ(dlclose(handle), 0);
    EXPECT_TRUE(unmapsSoon(library)) << "the library stayed loaded";
}

TEST(Lifecycle, UnloadsAfterASearchDescribedOnTheHostThread)
{
    // searchDevice builds the descriptions on the calling thread, which lives on.
    privlan::Devices devices({"--devices", "3"});
    const std::string library = privlan::requiredEnv("VESTRA_LIBRARY");
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    const auto search = reinterpret_cast<Search>(dlsym(handle, "searchDevice"));
    const auto release = reinterpret_cast<Release>(dlsym(handle, "releaseSearchResult"));
    ASSERT_TRUE(search && release);
    const SearchResult result = search(nullptr);
    EXPECT_EQ(result.code, 0) << result.data;
    release(result.data);
    ASSERT_EQ(dlclose(handle), 0);
    EXPECT_FALSE(isMapped(library)) << "the library stayed loaded";
}

TEST(Lifecycle, ProcessEndsCleanlyWhileAFloodArrives)
{
    privlan::Devices answers({"--devices", "2000", "--spread-ms", "1500"});
    // Packets with the magic and a length beyond the datagram, and truncated headers, many times over.
    privlan::Devices lengthBeyond({"--devices", "500", "--repeat", "40", "--spread-ms", "3000", "--raw-reply",
                                   "5849524b0000000055888100000000000000010000000000"});
    privlan::Devices truncated(
        {"--devices", "500", "--repeat", "40", "--spread-ms", "3000", "--raw-reply", "5849524b00000000558881"});
    const std::string host = privlan::requiredEnv("VESTRA_EXIT_HOST");
    for (const char* mode : {"exit", "unload"}) {
        const privlan::Finished finished =
            privlan::run(privlan::leavingWhileCallbacksRun({host, mode, privlan::requiredEnv("VESTRA_LIBRARY")}));
        EXPECT_TRUE(WIFEXITED(finished.status)) << mode << " status " << finished.status;
        EXPECT_EQ(WEXITSTATUS(finished.status), 0) << mode;
        EXPECT_NE(finished.output.find("host done"), std::string::npos) << mode;
    }
}

}  // namespace
