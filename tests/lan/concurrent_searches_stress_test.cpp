// Many host threads searching at once, synchronously and asynchronously,
// directed and broadcast, against 200 devices. Meant to run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/expectations.h"
#include "support/privlan.h"

namespace {

constexpr int DEVICE_COUNT = 200;
constexpr int THREAD_COUNT = 32;
// 200 / 32 = 6, so threads own indices 0 to 191; devices 192 to 199 are reached only by
// broadcasts.
constexpr int OWN_DEVICES = DEVICE_COUNT / THREAD_COUNT;  // each thread's directed targets, no one else's
constexpr auto RUN_TIME = std::chrono::seconds(30);

// Index 0 is 10.77.128.1.
std::string deviceAddress(int index)
{
    return "10.77.128." + std::to_string(index + 1);
}

std::string description(int index)
{
    return support::simulatedDescription(deviceAddress(index), index + 1);
}

const std::set<std::string>& everyDescription()
{
    // A function-local static is initialised once, even when many threads call first; after that
    // it is only read.
    static const std::set<std::string> all = [] {
        std::set<std::string> texts;
        for (int i = 0; i < DEVICE_COUNT; ++i) {
            texts.insert(description(i));
        }
        return texts;
    }();
    return all;
}

// The async callbacks all update these three, so every access takes asyncMutex.
std::mutex asyncMutex;
long asyncCalls = 0;
std::vector<std::string> asyncFaults;

void recordAsync(uint16_t code, const char* data)
{
    // The lookup needs no lock. A callback counts as a fault unless it brings TK_OK and exactly
    // one known description.
    const bool known = code == TK_OK && everyDescription().count(data) == 1;
    std::lock_guard<std::mutex> lock(asyncMutex);
    ++asyncCalls;
    if (!known) {
        asyncFaults.push_back(std::to_string(code) + " " + data);
    }
}

// Each thread writes only its own report; the main thread reads it after join.
struct ThreadReport {
    long directedSearches = 0;
    long broadcastSearches = 0;
    std::vector<std::string> faults;
};

std::string request(const std::vector<int>& devices)
{
    nlohmann::json addresses = nlohmann::json::array();
    for (int d : devices) {
        addresses.push_back(deviceAddress(d));
    }
    return addresses.dump();
}

// Returns the result's descriptions; anything that is not a known description is a fault.
std::set<std::string> syncSearch(const std::string& text, ThreadReport& report)
{
    const support::Outcome r = support::search(text);
    std::set<std::string> found;
    if (r.code == TK_OK) {
        // Each element is dumped into the same compact form as the expected descriptions, so set
        // comparison works.
        for (const nlohmann::json& element : nlohmann::json::parse(r.data)) {
            found.insert(element.dump());
            if (everyDescription().count(element.dump()) == 0) {
                report.faults.push_back("unknown description " + element.dump());
            }
        }
    } else if (r.code != TK_ERR_TIMEOUT || !text.empty()) {
        report.faults.push_back("code " + std::to_string(r.code) + " for " + (text.empty() ? "broadcast" : text));
    }
    return found;
}

void searchAtRandom(int thread, std::chrono::steady_clock::time_point end, ThreadReport& report)
{
    // Seeding by thread number repeats each thread's sequence from run to run.
    std::mt19937 random(unsigned(thread) + 1);
    while (std::chrono::steady_clock::now() < end) {
        std::vector<int> targets;
        for (int k = 0; k < OWN_DEVICES; ++k) {
            // Each owned device is picked with chance one half; if none is picked, the first one
            // is used.
            if (random() % 2) {
                targets.push_back(thread * OWN_DEVICES + k);
            }
        }
        if (targets.empty()) {
            targets.push_back(thread * OWN_DEVICES);
        }
        // 0 to 3 is a directed sync search, 4 and 5 a sync broadcast, 6 and 7 a directed async
        // search, 8 and 9 an async broadcast.
        const unsigned choice = random() % 10;
        if (choice < 4) {
            std::set<std::string> expected;
            for (int d : targets) {
                expected.insert(description(d));
            }
            const std::set<std::string> found = syncSearch(request(targets), report);
            // Only this thread directs queries at these devices, and each of them must answer.
            if (found != expected) {
                report.faults.push_back("directed search of " + request(targets) + " found " +
                                        std::to_string(found.size()) + " of " + std::to_string(expected.size()));
            }
            ++report.directedSearches;
        } else if (choice < 6) {
            syncSearch("", report);
            ++report.broadcastSearches;
        } else {
            searchDeviceAsync(choice < 8 ? request(targets).c_str() : "", recordAsync);
            // Each async start is followed by a pause of 100 to 499 ms.
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + random() % 400));
        }
    }
}

TEST(Concurrency, ThirtyTwoHostThreadsMixingEveryKindOfSearch)
{
    privlan::Devices devices({"--devices", std::to_string(DEVICE_COUNT)});
    const auto end = std::chrono::steady_clock::now() + RUN_TIME;
    std::vector<ThreadReport> reports(THREAD_COUNT);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREAD_COUNT; ++t) {
        // std::ref lets each thread fill its own slot in reports.
        threads.emplace_back(searchAtRandom, t, end, std::ref(reports[t]));
    }
    for (std::thread& t : threads) {
        t.join();
    }
    long directed = 0;
    for (int t = 0; t < THREAD_COUNT; ++t) {
        EXPECT_TRUE(reports[t].faults.empty())
            << "thread " << t << ": " << reports[t].faults.size()
            << " faults, first: " << (reports[t].faults.empty() ? "" : reports[t].faults[0]);
        directed += reports[t].directedSearches;
    }
    // The async totals are read under the same mutex the callbacks take.
    std::lock_guard<std::mutex> lock(asyncMutex);
    EXPECT_TRUE(asyncFaults.empty()) << asyncFaults.size()
                                     << " bad async texts, first: " << (asyncFaults.empty() ? "" : asyncFaults[0]);
    std::printf("directed sync searches %ld, async callbacks %ld\n", directed, asyncCalls);
}

}  // namespace
