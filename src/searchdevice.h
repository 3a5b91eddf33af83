#pragma once

#include <memory>

#include "udp/udphelper.h"

// The process-wide entry to searching; created by the first search.
class SearchDevice {
public:
    static SearchDevice& getInstance();

    // Starts one search; request errors reach callBack before this returns.
    SearchId searchDevice(const char* data, SearchCallback callBack);
    // Ends a search: see UdpHelper::endSearch.
    void endSearch(SearchId search, const std::function<void()>& whileLocked);

private:
    SearchDevice();
    ~SearchDevice() = default;
    SearchDevice(const SearchDevice&);
    SearchDevice& operator=(const SearchDevice&);

    std::shared_ptr<UdpHelper> helper;
};
