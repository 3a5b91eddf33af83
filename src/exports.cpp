#include "exports.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonnesting.h"
#include "searchdevice.h"
#include "udp/trace.h"

namespace {

// How often a waiting searchDevice takes the replies received so far.
constexpr auto ARRAY_BUILD_INTERVAL = std::chrono::milliseconds(20);

// The replies of one searchDevice call, queued by the receive thread for the
// waiting caller, who builds the descriptions itself.
class Collection : public ReplySink {
public:
    void requestFailed(uint8_t code, const std::string& text) override
    {
        errorCode = code;  // on the caller's own thread, before the wait
        errorMsg = text;
    }

    void replyArrived(const SharedReply& reply) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push(reply);
    }

    bool endsByItself() const override { return true; }

    std::deque<SharedReply> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_queue.takeAll();
    }

    uint8_t errorCode = TK_OK;
    std::string errorMsg;

private:
    std::mutex m_mutex;
    ReplyQueue m_queue;
};

SearchResult makeResult(uint8_t code, const std::string& text)
{
    return SearchResult{code, strdup(text.c_str())};
}

// The compact JSON array of the texts added, built as they come so that little
// is left to do once the search ends. It grows in the C heap block that becomes
// the result, so nothing large is copied (or first touched) after the wait.
// Texts that are not JSON (or nest too deeply) are left out; none gives "[]".
class DescriptionArray {
public:
    DescriptionArray() { append("[", 1); }
    ~DescriptionArray() { std::free(m_data); }
    DescriptionArray(const DescriptionArray&) = delete;
    DescriptionArray& operator=(const DescriptionArray&) = delete;

    // Appends each reply's description that is new and is JSON.
    void add(const std::deque<SharedReply>& replies)
    {
        for (const SharedReply& reply : replies) {
            const std::string& text = reply->description();
            if (!m_seenValues.insert(text).second) {
                continue;
            }
            const nlohmann::json value = parseShallowJson(text);
            if (!value.is_discarded()) {
                if (m_size > 1) {
                    append(",", 1);
                }
                const std::string element = value.dump();
                append(element.data(), element.size());
            }
        }
    }

    bool empty() const { return m_seenValues.empty(); }

    // The array's text, to be released with free().
    char* release()
    {
        append("]", 2);  // with the terminating zero
        return std::exchange(m_data, nullptr);
    }

private:
    void append(const char* bytes, size_t count)
    {
        if (m_size + count > m_capacity) {
            const size_t capacity = std::max(m_size + count, 2 * m_capacity + 4096);
            char* grown = static_cast<char*>(std::realloc(m_data, capacity));
            if (!grown) {
                throw std::bad_alloc();
            }
            m_data = grown;
            m_capacity = capacity;
        }
        std::memcpy(m_data + m_size, bytes, count);
        m_size += count;
    }

    std::unordered_set<std::string> m_seenValues;
    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

SearchResult collect(const char* iplist)
{
    auto collection = std::make_shared<Collection>();
    SearchDevice& searcher = SearchDevice::getInstance();
    const SearchId search = searcher.searchDevice(iplist, collection);
    // The wait always runs its full length; meanwhile the replies received so
    // far are described and parsed here, off the receive thread.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TK_SEARCH_TIMEOUT);
    DescriptionArray array;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_until(std::min(deadline, now + ARRAY_BUILD_INTERVAL));
        array.add(collection->take());
    }
    searcher.endSearch(search);
    array.add(collection->take());
    drainTrace();  // the search's trace lines before whatever the host prints next

    if (collection->errorCode != TK_OK) {
        return makeResult(collection->errorCode, collection->errorMsg);
    }
    if (array.empty()) {
        return makeResult(TK_ERR_TIMEOUT, fmt::format("No device found in {} seconds", TK_SEARCH_TIMEOUT));
    }
    return SearchResult{TK_OK, array.release()};
}

}  // namespace

int initLog()
{
    return 0;
}

extern "C" SearchResult searchDevice(const char* iplist)
{
    initLog();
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
    initLog();
    if (!callBack) {
        return;
    }
    try {
        auto seenValues = std::make_shared<std::unordered_set<std::string>>();
        const auto forward = [seenValues, callBack](uint8_t code, const std::string& text) {
            if (seenValues->insert(text).second) {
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
