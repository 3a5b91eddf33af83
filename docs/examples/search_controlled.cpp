// Searches the host controls, from C++: one small class owns a search handle.
//   search_controlled [INTERFACE [REQUEST]]
// INTERFACE limits every search to one interface ("" or none: all of them);
// REQUEST is the address list of the blocking search at the end ("" or none:
// a broadcast).
#include <cstdio>
#include <functional>
#include <future>
#include <string>

#include <Vestra_kit/exports.h>

class DeviceSearch {
public:
    struct End {
        int32_t reason;
        int32_t code;
        std::string text;
        uint32_t delivered;
    };
    // Runs on a library thread; device is lent for the call.
    using OnDevice = std::function<void(DeviceSearch&, const VestraDevice&)>;

    DeviceSearch(const char* request, const std::string& interfaceName, uint32_t timeoutMs, OnDevice onDevice)
        : handle_(vestraSearchNew(request)), onDevice_(std::move(onDevice))
    {
        vestraSearchSetTimeout(handle_, timeoutMs);
        vestraSearchSetRepeats(handle_, 5, 250);  // a poor Wi-Fi: ask five times, 250 ms apart
        vestraSearchSetInterface(handle_, interfaceName.c_str());
        vestraSearchSetCallbacks(handle_, deviceCame, ended, this);  // this is the context
    }
    // Cancels a running search: its last callback has run when this returns.
    ~DeviceSearch() { vestraSearchFree(handle_); }
    DeviceSearch(const DeviceSearch&) = delete;
    DeviceSearch& operator=(const DeviceSearch&) = delete;

    void start() { vestraSearchStart(handle_); }  // an error reaches the end too
    void cancel() { vestraSearchCancel(handle_); }
    End waitForEnd() { return end_.get_future().get(); }

private:
    static void deviceCame(void* context, const VestraDevice* device)
    {
        auto* self = static_cast<DeviceSearch*>(context);
        self->onDevice_(*self, *device);
    }
    static void ended(void* context, const VestraSearchEnd* end)
    {
        auto* self = static_cast<DeviceSearch*>(context);
        self->end_.set_value(End{end->reason, end->code, end->text, end->delivered});
    }

    VestraSearch* handle_;
    OnDevice onDevice_;
    std::promise<End> end_;
};

namespace {

const char* reasonName(int32_t reason)
{
    switch (reason) {
    case VESTRA_END_TIMED_OUT:
        return "timed out";
    case VESTRA_END_ALL_ANSWERED:
        return "all answered";
    case VESTRA_END_CANCELLED:
        return "cancelled";
    case VESTRA_END_SHUT_DOWN:
        return "shut down";
    case VESTRA_END_REQUEST_ERROR:
        return "request error";
    case VESTRA_END_NO_SOCKET:
        return "no socket";
    default:
        return "unknown";
    }
}

void printEnd(const char* label, const DeviceSearch::End& end)
{
    std::printf("%s: ended, %s, delivered %u", label, reasonName(end.reason), unsigned(end.delivered));
    if (end.code != TK_OK) {
        std::printf(": %s (code %d)", end.text.c_str(), int(end.code));
    }
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string interfaceName = argc > 1 ? argv[1] : "";
    setTraceOutput(TRACE_OUTPUT_OFF);
    std::printf("library %s\n", vestraVersion());

    DeviceSearch all("", interfaceName, 1500, [](DeviceSearch&, const VestraDevice& device) {
        std::printf("all: %s %s\n", device.ip, device.description);
    });
    all.start();
    printEnd("all", all.waitForEnd());

    DeviceSearch first("", interfaceName, 10000, [](DeviceSearch& search, const VestraDevice& device) {
        std::printf("first: %s %s\n", device.ip, device.description);
        search.cancel();  // returns at once; the end follows when this callback returns
    });
    first.start();
    printEnd("first", first.waitForEnd());

    // The blocking form: returns the array, like searchDevice, when the search ends.
    VestraSearch* search = vestraSearchNew(argc > 2 ? argv[2] : "");
    vestraSearchSetTimeout(search, 1000);
    vestraSearchSetInterface(search, interfaceName.c_str());
    const SearchResult result = vestraSearchRun(search);
    vestraSearchFree(search);
    std::printf("run: code %d %s\n", int(result.code), result.data);
    releaseSearchResult(result.data);
}
