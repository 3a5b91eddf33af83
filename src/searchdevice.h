#pragma once

#include <memory>

#include "delivery.h"
#include "udp/udphelper.h"

// The process-wide entry to searching; created by the first search.
class SearchDevice {
public:
    static SearchDevice& getInstance();

    // Starts one search whose descriptions reach callBack on a callback thread,
    // one at a time and in arrival order; request errors reach it before this returns.
    SearchId searchDevice(const char* data, SearchCallback callBack);
    // Starts one search whose replies go to sink.
    SearchId searchDevice(const char* data, std::shared_ptr<ReplySink> sink);
    // Ends a search: no reply reaches it afterwards.
    void endSearch(SearchId search);

private:
    SearchDevice();
    ~SearchDevice();
    SearchDevice(const SearchDevice&);
    SearchDevice& operator=(const SearchDevice&);

    // Declared first, so it outlives the helper whose searches post to it.
    std::shared_ptr<CallbackThreads> m_callbackThreads;
    std::shared_ptr<UdpHelper> helper;
};
