#include "exports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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

namespace {

// How often a waiting searchDevice takes the descriptions received so far.
constexpr auto ARRAY_BUILD_INTERVAL = std::chrono::milliseconds(20);

// What one searchDevice call has collected. Every access happens under the
// coordinator's lock: the callbacks run there, and the waiting caller ends the
// search there before it reads. Only fresh has a lock of its own, so the caller
// can take it during the wait without holding up reply dispatch; the callback
// takes that lock inside the coordinator's, never the other way round.
struct Collection {
    std::atomic<bool> isTimeout{false};
    uint8_t errorCode = TK_OK;
    std::string errorMsg;
    std::unordered_set<std::string> seenValues;
    std::mutex freshMutex;
    std::vector<std::string> fresh;  // distinct texts the caller has not taken yet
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

    void add(const std::vector<std::string>& texts)
    {
        for (const std::string& text : texts) {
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

    char* m_data = nullptr;
    size_t m_size = 0;
    size_t m_capacity = 0;
};

std::vector<std::string> takeFresh(Collection& state)
{
    std::vector<std::string> texts;
    std::lock_guard<std::mutex> lock(state.freshMutex);
    texts.swap(state.fresh);
    return texts;
}

SearchResult collect(const char* iplist)
{
    auto state = std::make_shared<Collection>();
    SearchDevice& searcher = SearchDevice::getInstance();
    const SearchId search = searcher.searchDevice(iplist, [state](uint8_t code, const std::string& text) {
        if (state->isTimeout) {
            return;
        }
        if (code == TK_OK) {
            if (state->seenValues.insert(text).second) {
                std::lock_guard<std::mutex> lock(state->freshMutex);
                state->fresh.push_back(text);
            }
        } else {
            state->errorCode = code;
            state->errorMsg = text;
        }
    });
    // The wait always runs its full length; meanwhile the descriptions received
    // so far are parsed, outside the coordinator's lock.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(TK_SEARCH_TIMEOUT);
    DescriptionArray array;
    for (auto now = std::chrono::steady_clock::now(); now < deadline; now = std::chrono::steady_clock::now()) {
        std::this_thread::sleep_until(std::min(deadline, now + ARRAY_BUILD_INTERVAL));
        array.add(takeFresh(*state));
    }
    searcher.endSearch(search, [&state] { state->isTimeout = true; });
    array.add(takeFresh(*state));

    if (state->errorCode != TK_OK) {
        return makeResult(state->errorCode, state->errorMsg);
    }
    if (state->seenValues.empty()) {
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
        SearchDevice::getInstance().searchDevice(data, [seenValues, callBack](uint8_t code, const std::string& text) {
            if (seenValues->insert(text).second) {
                callBack(code, text.c_str());
            }
        });
    } catch (const std::exception&) {
        // Nothing can be sent; like a search nobody answers, no callback follows.
    }
}
