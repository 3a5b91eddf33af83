// The searches that hosts control, through the exported C functions, against
// simulated devices on the private LAN.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "exports.h"
#include "support/expectations.h"
#include "support/privlan.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using privlan::Devices;
using support::lanAddress;
using support::simulatedDescription;

// Measures on the steady clock, so changes to the wall clock during a test cannot shorten or
// stretch a measured search.
double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// What one search's callbacks received, through its context pointer.
struct Found {
    // Guards every field below, because the callbacks run on the library's thread while the test
    // thread reads.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> descriptions;
    std::vector<std::string> ips;
    // Each end is copied whole, so the test can check reason, code, delivered and size after the
    // callback has returned.
    std::vector<VestraSearchEnd> ends;
    // The end's text is copied into its own string so the test can still read it after the
    // callback has returned.
    std::vector<std::string> endTexts;
    // Taken inside the end callback, so a test's timing measures the search itself, not how late
    // the waiting thread woke.
    Clock::time_point endedAt;

    // Appends without notifying, since the tests only ever wait for the end and read the devices
    // afterwards.
    static void onDevice(void* context, const VestraDevice* device)
    {
        auto* found = static_cast<Found*>(context);
        std::lock_guard<std::mutex> lock(found->mutex);
        found->descriptions.push_back(device->description);
        found->ips.push_back(device->ip);
    }
    // Records the end and wakes every waiter while still holding the lock, so a waiter cannot miss
    // it between checking and sleeping.
    static void onEnd(void* context, const VestraSearchEnd* end)
    {
        auto* found = static_cast<Found*>(context);
        std::lock_guard<std::mutex> lock(found->mutex);
        found->ends.push_back(*end);
        found->endTexts.push_back(end->text);
        found->endedAt = Clock::now();
        found->changed.notify_all();
    }

    // The predicate also covers an end that arrived before the wait began, and spurious wake-ups;
    // it returns false only if no end came within the limit.
    bool waitForEnd(std::chrono::milliseconds limit = 60s)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, limit, [this] { return !ends.empty(); });
    }
    // Copies under the lock and sorts the copy, so the order in which devices answered never
    // matters to a comparison.
    std::vector<std::string> sortedDescriptions()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> sorted = descriptions;
        std::sort(sorted.begin(), sorted.end());
        return sorted;
    }
};

// A started search of request, with found as its context.
VestraSearch* start(const char* request, Found& found, uint32_t timeoutMs = 2000,
                    uint32_t spacingMs = VESTRA_DEFAULT_QUERY_SPACING_MS)
{
    // Uses EXPECT rather than ASSERT because gtest's ASSERT needs a void function; a failed setter
    // is recorded and the search is still returned.
    VestraSearch* search = vestraSearchNew(request);
    EXPECT_EQ(vestraSearchSetTimeout(search, timeoutMs), TK_OK);
    // Keeps the default number of queries and changes only the spacing between them.
    EXPECT_EQ(vestraSearchSetRepeats(search, VESTRA_DEFAULT_QUERIES, spacingMs), TK_OK);
    EXPECT_EQ(vestraSearchSetCallbacks(search, Found::onDevice, Found::onEnd, &found), TK_OK);
    EXPECT_EQ(vestraSearchStart(search), TK_OK);
    return search;
}

std::vector<std::string> devicesAt(int subnet, int count)
{
    std::vector<std::string> args;
    for (int host = 1; host <= count; ++host) {
        args.insert(args.end(), {"--device", lanAddress(subnet, host)});
    }
    return args;
}

// Sorted, like Found::sortedDescriptions, so the two lists compare equal whatever order the
// answers came in.
std::vector<std::string> descriptionsAt(int subnet, int count)
{
    std::vector<std::string> expected;
    for (int host = 1; host <= count; ++host) {
        expected.push_back(simulatedDescription(lanAddress(subnet, host), host));
    }
    std::sort(expected.begin(), expected.end());
    return expected;
}

TEST(VestraVersion, IsTheHeadersVersion)
{
    // The exported version must match the header's string, and that string must be
    // MAJOR.MINOR.PATCH joined with dots.
    EXPECT_STREQ(vestraVersion(), VESTRA_KIT_VERSION);
    EXPECT_EQ(std::string(VESTRA_KIT_VERSION), std::to_string(VESTRA_KIT_VERSION_MAJOR) + "." +
                                                   std::to_string(VESTRA_KIT_VERSION_MINOR) + "." +
                                                   std::to_string(VESTRA_KIT_VERSION_PATCH));
}

// Takes the device list by value and appends the extra simulator options after it.
std::vector<std::string> withArgs(std::vector<std::string> devices, const std::vector<std::string>& more)
{
    devices.insert(devices.end(), more.begin(), more.end());
    return devices;
}

TEST(VestraSearch, ABroadcastDeliversEachDeviceOnceThenEndsAtItsTimeOut)
{
    // Each device answers each of the three queries twice.
    Devices devices(withArgs(devicesAt(140, 5), {"--repeat", "2"}));
    // With five devices, three queries and two answers each, up to thirty answers arrive, yet each
    // device must be delivered once.
    Found found;
    const auto started = Clock::now();
    // A second between queries and before the time-out: each has left long
    // before the next is due, however busy the machine.
    VestraSearch* search = start("", found, 4000, 1000);
    ASSERT_TRUE(found.waitForEnd());
    const double seconds = std::chrono::duration<double>(found.endedAt - started).count();
    vestraSearchFree(search);

    EXPECT_EQ(found.sortedDescriptions(), descriptionsAt(140, 5));
    // Five distinct sender addresses show that each delivery came from a different simulated
    // device.
    EXPECT_EQ(std::set<std::string>(found.ips.begin(), found.ips.end()).size(), 5u);
    ASSERT_EQ(found.ends.size(), 1u);
    EXPECT_EQ(found.ends[0].reason, VESTRA_END_TIMED_OUT);
    EXPECT_EQ(found.ends[0].code, TK_OK);
    EXPECT_STREQ(found.endTexts[0].c_str(), "");
    EXPECT_EQ(found.ends[0].delivered, 5u);
    EXPECT_EQ(found.ends[0].size, sizeof(VestraSearchEnd));
    // The 4000 ms time-out must have passed before the end, with 50 ms allowed for clock rounding;
    // the 20 s ceiling only catches a hang.
    EXPECT_GE(seconds, 3.95);
    EXPECT_LT(seconds, 20.0);
    // A broadcast sends one query per repeat, so the devices together see exactly the default
    // number of queries.
    EXPECT_EQ(devices.received().size(), size_t(VESTRA_DEFAULT_QUERIES));
}

TEST(VestraSearch, ASearchByAddressEndsOnceEveryAddressAnswered)
{
    Devices devices(devicesAt(141, 2));
    Found found;
    const auto started = Clock::now();
    // Repeats and the time-out far off: the answers end it long before either.
    VestraSearch* search = start(R"(["10.77.141.1","10.77.141.2"])", found, 60000, 30000);
    ASSERT_TRUE(found.waitForEnd());
    EXPECT_LT(secondsSince(started), 20.0);
    vestraSearchFree(search);
    EXPECT_EQ(found.sortedDescriptions(), descriptionsAt(141, 2));
    EXPECT_EQ(found.ends[0].reason, VESTRA_END_ALL_ANSWERED);
    EXPECT_EQ(found.ends[0].delivered, 2u);
    // Only the first query went out: one to each of the two addresses.
    EXPECT_EQ(devices.received().size(), 2u) << "answered addresses are not asked again";
}

TEST(VestraSearch, RunReturnsTheArrayOrSaysHowLongItWaited)
{
    Devices devices(devicesAt(142, 2));
    VestraSearch* search = vestraSearchNew(R"(["10.77.142.1","10.77.142.2"])");
    vestraSearchSetTimeout(search, 60000);
    const auto started = Clock::now();
    // Blocks until the search ends. Both addresses answer, so it returns long before the 60 s
    // time-out.
    const SearchResult result = vestraSearchRun(search);
    EXPECT_LT(secondsSince(started), 20.0) << "it waited for its time-out";
    vestraSearchFree(search);
    // Streams the result text so a failure shows the error message instead of a device list.
    ASSERT_EQ(result.code, TK_OK) << result.data;
    std::vector<std::string> descriptions;
    for (const nlohmann::json& device : nlohmann::json::parse(result.data)) {
        // nlohmann::json's default object keeps its keys sorted, and ip, model and name are
        // already in that order, so each dump matches simulatedDescription.
        descriptions.push_back(device.dump());
    }
    releaseSearchResult(result.data);
    std::sort(descriptions.begin(), descriptions.end());
    EXPECT_EQ(descriptions, descriptionsAt(142, 2));

    // No simulated device sits at host 9, so this search can only time out.
    VestraSearch* silent = vestraSearchNew(R"(["10.77.142.9"])");
    vestraSearchSetTimeout(silent, 300);
    const SearchResult none = vestraSearchRun(silent);
    vestraSearchFree(silent);
    EXPECT_EQ(none.code, TK_ERR_TIMEOUT);
    // The time-out of 300 ms is reported as 0.3 seconds in the error text.
    EXPECT_STREQ(none.data, "No device found in 0.3 seconds");
    // The result text is released on failure as well as on success.
    releaseSearchResult(none.data);
}

TEST(VestraSearch, OverlappingBroadcastsOfBothKindsEachGetEveryDevice)
{
    Devices devices(withArgs(devicesAt(143, 10), {"--spread-ms", "1000"}));
    // Static so that it can serve as the template argument of recordTo.
    static support::Recorder fixedApi;
    Found first;
    Found second;
    VestraSearch* a = start("", first, 2500);
    std::this_thread::sleep_for(300ms);
    // The fixed API's asynchronous search runs between the two new searches, so three broadcasts
    // overlap while the answers are spread over a second.
    searchDeviceAsync("", support::recordTo<fixedApi>);
    VestraSearch* b = start("", second, 2500);
    ASSERT_TRUE(first.waitForEnd());
    ASSERT_TRUE(second.waitForEnd());
    vestraSearchFree(a);
    vestraSearchFree(b);
    EXPECT_EQ(first.sortedDescriptions(), descriptionsAt(143, 10));
    EXPECT_EQ(second.sortedDescriptions(), descriptionsAt(143, 10));
    // Waits until ten results are recorded; fewer than ten means that some answers went only to
    // another search.
    EXPECT_EQ(fixedApi.waitFor(10).size(), 10u);
}

TEST(VestraSearch, CancelEndsTheSearchBeforeItReturns)
{
    Devices devices(withArgs(devicesAt(144, 10), {"--spread-ms", "1500"}));
    Found found;
    // Answers are spread over 1500 ms, so cancelling at 400 ms should leave some devices
    // undelivered.
    VestraSearch* search = start("", found, 3000);
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(vestraSearchCancel(search), TK_OK);
    size_t delivered = 0;
    {
        std::lock_guard<std::mutex> lock(found.mutex);
        // Checked without waiting: the end must already have been recorded when cancel returned.
        ASSERT_EQ(found.ends.size(), 1u) << "the end is called before cancel returns";
        delivered = found.descriptions.size();
        EXPECT_EQ(found.ends[0].reason, VESTRA_END_CANCELLED);
        EXPECT_EQ(found.ends[0].delivered, delivered);
    }
    EXPECT_LT(delivered, 10u);
    std::this_thread::sleep_for(1500ms);  // the other devices answer meanwhile
    // After another 1500 ms every device has answered, yet none may be delivered after the cancel.
    EXPECT_EQ(found.sortedDescriptions().size(), delivered);
    EXPECT_EQ(vestraSearchCancel(search), TK_OK);  // once more: nothing
    vestraSearchFree(search);
    // The second cancel and the free must not produce a second end.
    EXPECT_EQ(found.ends.size(), 1u);
}

// A host that frees its search from its own callback once it has one device.
struct FirstOnly {
    VestraSearch* search = nullptr;
    Found found;
    // The thread that delivered the device, which onEnd compares with its own.
    std::thread::id deviceThread;

    static void onDevice(void* context, const VestraDevice* device)
    {
        auto* self = static_cast<FirstOnly*>(context);
        self->deviceThread = std::this_thread::get_id();
        Found::onDevice(&self->found, device);
        // The search is freed inside its own device callback; the end must follow on this same
        // thread once this callback returns.
        vestraSearchFree(self->search);
    }
    static void onEnd(void* context, const VestraSearchEnd* end)
    {
        auto* self = static_cast<FirstOnly*>(context);
        // The end must arrive on the thread that ran onDevice.
        EXPECT_EQ(std::this_thread::get_id(), self->deviceThread);
        Found::onEnd(&self->found, end);
    }
};

TEST(VestraSearch, FreeingItFromItsOwnCallbackEndsItAsTheCallbackReturns)
{
    Devices devices(devicesAt(145, 5));
    FirstOnly host;
    host.search = vestraSearchNew("");
    vestraSearchSetCallbacks(host.search, FirstOnly::onDevice, FirstOnly::onEnd, &host);
    ASSERT_EQ(vestraSearchStart(host.search), TK_OK);
    ASSERT_TRUE(host.found.waitForEnd());
    // Gives the other four devices time to answer, so a delivery after the free would show up in
    // the count.
    std::this_thread::sleep_for(300ms);
    std::lock_guard<std::mutex> lock(host.found.mutex);
    EXPECT_EQ(host.found.descriptions.size(), 1u);
    ASSERT_EQ(host.found.ends.size(), 1u);
    EXPECT_EQ(host.found.ends[0].reason, VESTRA_END_CANCELLED);
    EXPECT_EQ(host.found.ends[0].delivered, 1u);
}

// A host that keeps nothing: each search frees itself in its end call.
struct SelfFreeing {
    VestraSearch* search = nullptr;
    Found found;

    static void onDevice(void* context, const VestraDevice* device)
    {
        Found::onDevice(&static_cast<SelfFreeing*>(context)->found, device);
    }
    static void onEnd(void* context, const VestraSearchEnd* end)
    {
        auto* self = static_cast<SelfFreeing*>(context);
        // Frees before recording the end: once Found::onEnd notifies, the test may return and
        // destroy this object, so nothing of self may be touched afterwards.
        vestraSearchFree(self->search);
        Found::onEnd(&self->found, end);
    }
};

TEST(VestraSearch, ASearchMayFreeItselfInItsEndCall)
{
    Devices devices(devicesAt(148, 1));
    SelfFreeing ending[3];
    // One request that answers, one that is not valid JSON, and one sent to an address where
    // nothing answers, each with a 300 ms time-out.
    const char* requests[] = {R"(["10.77.148.1"])", "[", R"(["10.77.148.9"])"};
    for (int k = 0; k < 3; ++k) {
        ending[k].search = vestraSearchNew(requests[k]);
        vestraSearchSetTimeout(ending[k].search, 300);
        vestraSearchSetCallbacks(ending[k].search, SelfFreeing::onDevice, SelfFreeing::onEnd, &ending[k]);
        vestraSearchStart(ending[k].search);
    }
    // Listed in the same order as requests above.
    const int32_t reasons[] = {VESTRA_END_ALL_ANSWERED, VESTRA_END_REQUEST_ERROR, VESTRA_END_TIMED_OUT};
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(ending[k].found.waitForEnd());
        EXPECT_EQ(ending[k].found.ends[0].reason, reasons[k]);
    }
}

TEST(VestraSearch, ShutdownEndsRunningSearchesBeforeItReturns)
{
    // No simulated devices are needed: the 10 s time-out is far off, so only the shutdown can end
    // this broadcast.
    Found found;
    VestraSearch* search = start("", found, 10000);
    searchDeviceShutdown();
    {
        std::lock_guard<std::mutex> lock(found.mutex);
        // The end must already have been recorded when the shutdown call returned.
        ASSERT_EQ(found.ends.size(), 1u);
        EXPECT_EQ(found.ends[0].reason, VESTRA_END_SHUT_DOWN);
    }
    // The search still has to be freed after the shutdown.
    vestraSearchFree(search);
}

// A host that frees its context once its search is freed: onEnd, running on
// the thread of the first ending call, must have returned before the second
// ending call does, whichever the two calls are.
struct SlowEnd {
    // Opened once the end callback is entered, so the test knows that the first ending call is
    // inside it.
    process::Latch inEnd;
    // Holds the end callback until the test opens it, or for at most a minute.
    process::Latch release;
    // Set only after the wait, so it is true only once the callback is about to return.
    std::atomic<bool> returned{false};

    static void onEnd(void* context, const VestraSearchEnd*)
    {
        auto* self = static_cast<SlowEnd*>(context);
        self->inEnd.open();
        self->release.waitOpen(std::chrono::minutes(1));
        self->returned = true;
    }
};

struct EndingCall {
    const char* name;
    // Captureless lambdas convert to this plain function pointer.
    void (*call)(VestraSearch* search);
};

// Each of the two first calls is paired with each of the three second calls, giving six runs.
TEST(VestraSearch, EveryEndingCallReturnsAfterTheEndCallReturned)
{
    const EndingCall firsts[] = {
        {"cancel", [](VestraSearch* search) { vestraSearchCancel(search); }},
        {"shutdown", [](VestraSearch*) { searchDeviceShutdown(); }},
    };
    const EndingCall seconds[] = {
        {"cancel", [](VestraSearch* search) { vestraSearchCancel(search); }},
        {"free", [](VestraSearch* search) { vestraSearchFree(search); }},
        {"shutdown", [](VestraSearch*) { searchDeviceShutdown(); }},
    };
    // A single address with no device behind it and a 60 s time-out, so only the ending calls can
    // end the search.
    const std::string silent = R"([")" + lanAddress(149, 9) + R"("])";
    for (const EndingCall& first : firsts) {
        for (const EndingCall& second : seconds) {
            SCOPED_TRACE(std::string(first.name) + " then " + second.name);
            SlowEnd host;
            VestraSearch* search = vestraSearchNew(silent.c_str());
            vestraSearchSetTimeout(search, 60000);
            // No device callback is needed, because nothing answers.
            vestraSearchSetCallbacks(search, nullptr, SlowEnd::onEnd, &host);
            ASSERT_EQ(vestraSearchStart(search), TK_OK);
            // The first call runs on its own thread, because it enters onEnd and blocks there
            // until the release.
            std::thread firstEnder(first.call, search);
            ASSERT_TRUE(host.inEnd.waitOpen(10s));
            std::atomic<bool> endReturnedFirst{false};
            process::Latch secondReturned;
            std::thread secondEnder([&] {
                second.call(search);
                // Read just after the second call returns: true only if onEnd had already
                // finished.
                endReturnedFirst = host.returned.load();
                secondReturned.open();
            });
            // A second call that does not wait returns at once; one that waits
            // is let go after a while.
            secondReturned.waitOpen(1000ms);
            // Lets onEnd finish, which in turn lets any second call that was waiting for it
            // return.
            host.release.open();
            secondEnder.join();
            firstEnder.join();
            EXPECT_TRUE(endReturnedFirst) << "the second ending call returned while onEnd still ran";
            // A free used as the second call has already released the search.
            if (std::string(second.name) != "free") {
                vestraSearchFree(search);
            }
        }
    }
}

// A request or interface that stops the start, with the code and text it must produce.
struct FailedStart {
    const char* request;
    const char* interfaceName;
    int32_t code;
    const char* text;
};

TEST(VestraSearch, AStartThatSendsNothingSaysWhyAndStillEnds)
{
    Devices devices(devicesAt(146, 1));
    const FailedStart cases[] = {
        {"[", nullptr, TK_ERR_JSON_EXCEPTION, "JSON parse error"},
        {R"(["10.77.146.1","1.2.3"])", nullptr, TK_ERR_INVALID_PARAM, "IP format error"},
        {"", "no-such-interface0", TK_ERR_NOT_FOUND, "Unknown interface: no-such-interface0"},
        {"", "10.1.2.3", TK_ERR_NOT_FOUND, "Unknown interface: 10.1.2.3"},
    };
    for (const FailedStart& c : cases) {
        Found found;
        VestraSearch* search = vestraSearchNew(c.request);
        vestraSearchSetCallbacks(search, Found::onDevice, Found::onEnd, &found);
        // A null interface name is accepted.
        EXPECT_EQ(vestraSearchSetInterface(search, c.interfaceName), TK_OK);
        // The start reports the failure through its return value and still delivers an end.
        EXPECT_EQ(vestraSearchStart(search), c.code) << c.text;
        ASSERT_TRUE(found.waitForEnd()) << c.text;
        vestraSearchFree(search);
        EXPECT_EQ(found.ends[0].reason, VESTRA_END_REQUEST_ERROR);
        EXPECT_EQ(found.ends[0].code, c.code);
        EXPECT_EQ(found.endTexts[0], c.text);
        EXPECT_EQ(found.ends[0].delivered, 0u);
    }
    // None of the failed starts sent a single query.
    EXPECT_TRUE(devices.received().empty());
}

TEST(VestraSearch, SettingsAreCheckedAndFixedOnceStarted)
{
    EXPECT_EQ(vestraSearchSetTimeout(nullptr, 100), TK_ERR_NULL);
    EXPECT_EQ(vestraSearchStart(nullptr), TK_ERR_NULL);
    EXPECT_EQ(vestraSearchCancel(nullptr), TK_ERR_NULL);
    // Freeing a null handle is accepted.
    vestraSearchFree(nullptr);

    VestraSearch* search = vestraSearchNew(R"(["10.77.147.1"])");
    struct Setting {
        int32_t code;
        int32_t expected;
    };
    // The initializers run in order, so the last accepted values stay in effect: a 300 ms
    // time-out, and two queries 100 ms apart.
    const Setting settings[] = {
        {vestraSearchSetTimeout(search, 0), TK_ERR_INVALID_PARAM},
        {vestraSearchSetTimeout(search, 86400001), TK_ERR_INVALID_PARAM},
        {vestraSearchSetTimeout(search, 300), TK_OK},
        {vestraSearchSetRepeats(search, 0, 100), TK_ERR_INVALID_PARAM},
        {vestraSearchSetRepeats(search, 65, 100), TK_ERR_INVALID_PARAM},
        {vestraSearchSetRepeats(search, 2, 0), TK_ERR_INVALID_PARAM},
        {vestraSearchSetRepeats(search, 2, 60001), TK_ERR_INVALID_PARAM},
        {vestraSearchSetRepeats(search, 2, 100), TK_OK},
    };
    for (const Setting& s : settings) {
        EXPECT_EQ(s.code, s.expected);
    }
    Found found;
    vestraSearchSetCallbacks(search, Found::onDevice, Found::onEnd, &found);
    ASSERT_EQ(vestraSearchStart(search), TK_OK);
    // Once a search has started, a second start, Run and every setter return TK_ERR_ALREADY_DONE.
    EXPECT_EQ(vestraSearchStart(search), TK_ERR_ALREADY_DONE);
    EXPECT_EQ(vestraSearchSetTimeout(search, 1000), TK_ERR_ALREADY_DONE);
    EXPECT_EQ(vestraSearchSetInterface(search, "lo"), TK_ERR_ALREADY_DONE);
    const SearchResult again = vestraSearchRun(search);
    EXPECT_EQ(again.code, TK_ERR_ALREADY_DONE);
    // Even a rejected Run hands back text that has to be released.
    releaseSearchResult(again.data);
    ASSERT_TRUE(found.waitForEnd());
    EXPECT_EQ(found.ends[0].reason, VESTRA_END_TIMED_OUT);
    vestraSearchFree(search);
}

}  // namespace
