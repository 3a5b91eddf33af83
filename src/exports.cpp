#include "exports.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "distincttexts.h"
#include "searchdevice.h"
#include "searchresult.h"
#include "udp/trace.h"

namespace {

SearchResult collect(const char* iplist)
{
    auto collection = std::make_shared<Collection>();
    SearchDevice& searcher = SearchDevice::getInstance();
    const SearchId search = searcher.searchDevice(iplist, collection);
    // The wait always runs its full length; meanwhile the replies received so
    // far are described and parsed here, off the receive thread.
    collection->collect(Collection::Clock::now() + std::chrono::seconds(TK_SEARCH_TIMEOUT));
    searcher.endSearch(search);
    const CollectedResult result =
        collection->result(TK_ERR_TIMEOUT, fmt::format("No device found in {} seconds", TK_SEARCH_TIMEOUT));
    drainTrace();  // the search's trace lines before whatever the host prints next
    return exportedResult(result);
}

// The descriptions an asynchronous search passed on. Such a search has no end:
// the replies its bound dropped are traced when it is let go.
struct PassedOn {
    DistinctTexts texts;
    ~PassedOn() { traceDroppedReplies(texts.dropped()); }
};

}  // namespace

// Does nothing: the host's log is set up only by the host. Yet both search
// functions call it first, as the library's documented behaviour has them do.
int initLog()
{
    return 0;
}

extern "C" SearchResult searchDevice(const char* iplist)
{
    initLog();  // required, though it does nothing (see initLog)
    try {
        return collect(iplist);
    } catch (const std::exception& e) {
        return makeResult(TK_ERROR, std::string("Search failed: ") + e.what());
    }
}

extern "C" void releaseSearchResult(const char* data)
{
    std::free(const_cast<char*>(data));
}

extern "C" void searchDeviceAsync(const char* data, ToolkitCallback callBack)
{
    initLog();  // required, though it does nothing (see initLog)
    if (!callBack) {
        return;
    }
    try {
        auto seenValues = std::make_shared<PassedOn>();
        const auto forward = [seenValues, callBack](uint8_t code, const std::string& text) {
            if (seenValues->texts.insert(text)) {
                callBack(code, text.c_str());
            }
        };
        SearchDevice::getInstance().searchDevice(data, forward, reinterpret_cast<const void*>(callBack));
    } catch (const std::exception&) {
        // Nothing can be sent; like a search nobody answers, no callback follows.
    }
}

extern "C" void searchDeviceShutdown(void)
{
    SearchDevice::getInstance().shutdown();
}

static_assert(int(TraceDestination::nowhere) == TRACE_OUTPUT_OFF &&
                  int(TraceDestination::standardOutput) == TRACE_OUTPUT_STDOUT &&
                  int(TraceDestination::standardError) == TRACE_OUTPUT_STDERR,
              "the exported trace choices are the trace module's");

extern "C" void setTraceOutput(int mode)
{
    chooseTraceDestination(mode);
}
