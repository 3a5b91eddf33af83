// The exported functions of the searches that hosts control (exports.h).
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include <fmt/format.h>

#include "exports.h"
#include "searchdevice.h"
#include "searchresult.h"
#include "udp/trace.h"

// Stops the build when the version numbers in the exported header differ from the ones the project
// was built with, so vestraVersion and the header can never disagree.
static_assert(VESTRA_KIT_VERSION_MAJOR == VESTRA_KIT_BUILD_VERSION_MAJOR &&
                  VESTRA_KIT_VERSION_MINOR == VESTRA_KIT_BUILD_VERSION_MINOR &&
                  VESTRA_KIT_VERSION_PATCH == VESTRA_KIT_BUILD_VERSION_PATCH,
              "the header's version numbers are the project's");
// endCall hands the host outcome.reason cast to int32_t, so each SearchEnd value must equal the
// exported constant the host compares it with; this check stops the two lists from drifting apart.
static_assert(int(SearchEnd::timedOut) == VESTRA_END_TIMED_OUT &&
                  int(SearchEnd::allAnswered) == VESTRA_END_ALL_ANSWERED &&
                  int(SearchEnd::cancelled) == VESTRA_END_CANCELLED &&
                  int(SearchEnd::shutDown) == VESTRA_END_SHUT_DOWN &&
                  int(SearchEnd::requestError) == VESTRA_END_REQUEST_ERROR &&
                  int(SearchEnd::noSocket) == VESTRA_END_NO_SOCKET,
              "the exported ends are the library's");

namespace {

// The longest timeout vestraSearchSetTimeout accepts: one day, 86,400,000 ms, which fits in
// uint32_t.
constexpr uint32_t MAX_TIMEOUT_MS = 24 * 60 * 60 * 1000;
// vestraSearchSetRepeats accepts 1 to 64 queries and a spacing of 1 to 60,000 ms; anything outside
// those ranges returns TK_ERR_INVALID_PARAM.
constexpr uint32_t MAX_QUERIES = 64;
constexpr uint32_t MAX_SPACING_MS = 60 * 1000;

}  // namespace

// One search as the host holds it: its settings, then the search once started.
struct VestraSearch {
    std::mutex mutex;  // guards everything below
    SearchPlan plan;
    VestraDeviceCallback onDevice = nullptr;
    VestraEndCallback onEnd = nullptr;
    void* context = nullptr;
    // Set by the first vestraSearchStart or vestraSearchRun and never cleared, so every setter and
    // any second start return TK_ERR_ALREADY_DONE from then on.
    bool started = false;
    // Stays 0 until startPlanned returns, so Cancel can read 0 while Run is still starting; it
    // still reaches the sink, which Run stores before starting.
    SearchId id = 0;
    std::shared_ptr<ReplySink> sink;  // once started
};

namespace {

// Runs change on the settings of a search that has not started.
template <typename Change>
int32_t configure(VestraSearch* search, Change change)
{
    if (!search) {
        return TK_ERR_NULL;
    }
    // The lock is held while change runs, so a start on another thread sees either all of the old
    // settings or all of the new ones. It returns TK_ERR_NULL for a null handle and
    // TK_ERR_ALREADY_DONE once started, and reports a false change as TK_ERR_INVALID_PARAM.
    std::lock_guard<std::mutex> lock(search->mutex);
    if (search->started) {
        return TK_ERR_ALREADY_DONE;
    }
    return change(*search) ? TK_OK : TK_ERR_INVALID_PARAM;
}

// With a null onDevice, replies are ignored. The VestraDevice carries its own size and points into
// description and reply.ip(), so the host may use those strings only during the call.
ControlledSearch::DeviceCall deviceCall(VestraDeviceCallback onDevice, void* context)
{
    return [onDevice, context](const Reply& reply, const std::string& description) {
        if (onDevice) {
            const VestraDevice device{sizeof(VestraDevice), description.c_str(), reply.ip().c_str()};
            onDevice(context, &device);
        }
    };
}

// text points into outcome.text and is valid only while onEnd runs. A null onEnd drops the
// outcome.
ControlledSearch::EndCall endCall(VestraEndCallback onEnd, void* context)
{
    return [onEnd, context](const SearchOutcome& outcome) {
        if (onEnd) {
            VestraSearchEnd end{};
            end.size = sizeof(VestraSearchEnd);
            end.reason = int32_t(outcome.reason);
            end.code = outcome.code;
            end.text = outcome.text.c_str();
            end.delivered = outcome.delivered;
            end.notSent = outcome.notSent;
            end.dropped = outcome.dropped;
            onEnd(context, &end);
        }
    };
}

// What a blocking search returns when no description arrived.
CollectedResult noneFound(Collection& collection, const SearchPlan& plan)
{
    // A collection with no recorded end counts as timed out. The timeout prints in seconds with
    // {:g}: for example 2500 ms gives "No device found in 2.5 seconds" and 2000 ms gives "2
    // seconds".
    switch (collection.end().value_or(SearchEnd::timedOut)) {
    case SearchEnd::cancelled:
        return collection.result(TK_ERR_INTERRUPTED, "Search cancelled");
    case SearchEnd::shutDown:
        return collection.result(TK_ERR_INTERRUPTED, "Search shut down");
    default:
        return collection.result(TK_ERR_TIMEOUT,
                                 fmt::format("No device found in {:g} seconds", plan.timeout.count() / 1000.0));
    }
}

}  // namespace

extern "C" const char* vestraVersion(void)
{
    return VESTRA_KIT_VERSION;
}

// A null iplist becomes an empty request. Only allocation failure is caught, and it returns
// nullptr.
extern "C" VestraSearch* vestraSearchNew(const char* iplist)
{
    try {
        auto* search = new VestraSearch;
        search->plan.request = iplist ? iplist : "";
        search->plan.queries = VESTRA_DEFAULT_QUERIES;
        search->plan.spacing = std::chrono::milliseconds(VESTRA_DEFAULT_QUERY_SPACING_MS);
        return search;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

extern "C" int32_t vestraSearchSetTimeout(VestraSearch* search, uint32_t milliseconds)
{
    return configure(search, [milliseconds](VestraSearch& s) {
        // A zero timeout is rejected, as is anything above one day.
        if (milliseconds < 1 || milliseconds > MAX_TIMEOUT_MS) {
            return false;
        }
        s.plan.timeout = std::chrono::milliseconds(milliseconds);
        return true;
    });
}

extern "C" int32_t vestraSearchSetRepeats(VestraSearch* search, uint32_t queries, uint32_t spacingMilliseconds)
{
    return configure(search, [queries, spacingMilliseconds](VestraSearch& s) {
        if (queries < 1 || queries > MAX_QUERIES || spacingMilliseconds < 1 || spacingMilliseconds > MAX_SPACING_MS) {
            return false;
        }
        s.plan.queries = queries;
        s.plan.spacing = std::chrono::milliseconds(spacingMilliseconds);
        return true;
    });
}

extern "C" int32_t vestraSearchSetInterface(VestraSearch* search, const char* nameOrAddress)
{
    return configure(search, [nameOrAddress](VestraSearch& s) {
        // A null name is stored as an empty string.
        s.plan.interfaceName = nameOrAddress ? nameOrAddress : "";
        return true;
    });
}

extern "C" int32_t vestraSearchSetCallbacks(VestraSearch* search, VestraDeviceCallback onDevice,
                                            VestraEndCallback onEnd, void* context)
{
    return configure(search, [=](VestraSearch& s) {
        s.onDevice = onDevice;
        s.onEnd = onEnd;
        s.context = context;
        return true;
    });
}

extern "C" int32_t vestraSearchStart(VestraSearch* search)
{
    if (!search) {
        return TK_ERR_NULL;
    }
    std::lock_guard<std::mutex> lock(search->mutex);
    if (search->started) {
        return TK_ERR_ALREADY_DONE;
    }
    // Marked as started before startPlanned runs, so a start that failed cannot be retried on the
    // same handle.
    search->started = true;
    std::shared_ptr<ControlledSearch> controlled;
    try {
        search->id =
            SearchDevice::getInstance().startPlanned(search->plan, deviceCall(search->onDevice, search->context),
                                                     endCall(search->onEnd, search->context), controlled);
    } catch (const std::exception& e) {
        // No thread or memory for the search: nothing was sent, and no
        // callback thread may be there to tell the host.
        endCall(search->onEnd, search->context)(
            SearchOutcome{SearchEnd::noSocket, TK_ERROR, std::string("Search failed: ") + e.what(), 0});
        // onEnd has already run on the caller's thread with noSocket before this returns.
        return TK_ERROR;
    }
    search->sink = controlled;
    // A zero id means startPlanned did not start the search; the code returned then comes from the
    // controlled search's requestError.
    return search->id != 0 ? TK_OK : controlled->requestError();
}

extern "C" SearchResult vestraSearchRun(VestraSearch* search)
{
    if (!search) {
        return makeResult(TK_ERR_NULL, "No search");
    }
    // The collection is both the sink that Cancel ends and the object this thread blocks on.
    auto collection = std::make_shared<Collection>();
    SearchPlan plan;
    {
        std::lock_guard<std::mutex> lock(search->mutex);
        if (search->started) {
            return makeResult(TK_ERR_ALREADY_DONE, "Search already started");
        }
        search->started = true;
        search->sink = collection;
        // The plan is copied so the mutex is released before the long wait, which leaves Cancel
        // free to lock it.
        plan = search->plan;
    }
    try {
        SearchDevice& searcher = SearchDevice::getInstance();
        const SearchId id = searcher.startPlanned(plan, collection);
        {
            std::lock_guard<std::mutex> lock(search->mutex);
            search->id = id;
        }
        // Blocks this thread. A vestraSearchCancel on another thread ends it by calling endNow on
        // the sink stored above.
        collection->collect(std::nullopt);
        // Runs however the collection ended, so the search is ended in every case.
        searcher.endSearch(id);
        const CollectedResult result = noneFound(*collection, plan);
        drainTrace();
        return exportedResult(result);
    } catch (const std::exception& e) {
        // Any standard exception from starting or collecting becomes TK_ERROR with its message.
        return makeResult(TK_ERROR, std::string("Search failed: ") + e.what());
    }
}

extern "C" int32_t vestraSearchCancel(VestraSearch* search)
{
    if (!search) {
        return TK_ERR_NULL;
    }
    SearchId id = 0;
    std::shared_ptr<ReplySink> sink;
    {
        std::lock_guard<std::mutex> lock(search->mutex);
        id = search->id;
        // Only copies are taken under the lock; endSearch and endNow then run without the handle's
        // mutex held. A search that never started has no sink, and cancelling it still returns
        // TK_OK.
        sink = search->sink;
    }
    if (sink) {
        SearchDevice::getInstance().endSearch(id);
        sink->endNow(SearchEnd::cancelled);
    }
    return TK_OK;
}

extern "C" void vestraSearchFree(VestraSearch* search)
{
    // Cancels first so no running search is left behind. A null handle is harmless: Cancel returns
    // TK_ERR_NULL and delete ignores null.
    vestraSearchCancel(search);
    delete search;
}
