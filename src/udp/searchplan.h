#pragma once

#include <chrono>
#include <string>

// What a host chose for one search that ends by itself (the exported API's
// defaults are its own).
struct SearchPlan {
    std::string request;  // the address list, as searchDevice takes it
    std::chrono::milliseconds timeout{2000};
    unsigned queries = 1;  // per target, spacing apart, while the time-out lasts
    std::chrono::milliseconds spacing{200};
    std::string interfaceName;  // a name or an IPv4 address; empty: every interface
};
