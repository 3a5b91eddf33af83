#include "exports.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "jsonnesting.h"
#include "searchdevice.h"

namespace {

// What one searchDevice call has collected. Every access happens under the
// coordinator's lock: the callbacks run there, and the waiting caller ends the
// search there before it reads.
struct Collection {
    std::atomic<bool> isTimeout{false};
    uint8_t errorCode = TK_OK;
    std::string errorMsg;
    std::unordered_set<std::string> seenValues;
};

SearchResult makeResult(uint8_t code, const std::string& text)
{
    return SearchResult{code, strdup(text.c_str())};
}

// Texts that are not JSON (or nest too deeply) are left out; no element at all gives "[]".
std::string descriptionArray(const std::unordered_set<std::string>& texts)
{
    nlohmann::json array = nlohmann::json::array();
    for (const std::string& text : texts) {
        nlohmann::json value = parseShallowJson(text);
        if (!value.is_discarded()) {
            array.push_back(std::move(value));
        }
    }
    return array.dump();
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
            state->seenValues.insert(text);
        } else {
            state->errorCode = code;
            state->errorMsg = text;
        }
    });
    std::this_thread::sleep_for(std::chrono::seconds(TK_SEARCH_TIMEOUT));
    searcher.endSearch(search, [&state] { state->isTimeout = true; });

    if (state->errorCode != TK_OK) {
        return makeResult(state->errorCode, state->errorMsg);
    }
    if (state->seenValues.empty()) {
        return makeResult(TK_ERR_TIMEOUT, fmt::format("No device found in {} seconds", TK_SEARCH_TIMEOUT));
    }
    return makeResult(TK_OK, descriptionArray(state->seenValues));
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
