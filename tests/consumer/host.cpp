// A C++ host: an asynchronous search through the C function and one through the
// class interface, plus the codec and log classes.
//   consumer_cpp REQUEST LOGFILE
// Prints "query HEX" (the discovery query as the installed codec builds it),
// then "device JSON" for each description that arrived within the wait, and
// sets the log up at LOGFILE. Exits 0 only when devices were found.
#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <Vestra_kit/exports.h>
#include <Vestra_kit/logtool.h>
#include <Vestra_kit/protocol/protocolanalysis.h>

// The search class as the library's class interface documents it; hosts built
// against that declaration link its two-argument searchDevice.
class SearchDevice {
public:
    static SearchDevice& getInstance();
    void searchDevice(const char* data, std::function<void(uint8_t, const std::string&)> callBack);

private:
    SearchDevice();
    ~SearchDevice();
    SearchDevice(const SearchDevice&);
    SearchDevice& operator=(const SearchDevice&);
};

namespace {

// A broadcast search stays registered after main returns, so what the callback
// touches is never destroyed.
struct Found {
    std::mutex mutex;
    std::set<std::string> devices;
};
Found& found = *new Found;

// Runs on the library's receive thread: copy the text, return at once.
void onDevice(uint16_t code, const char* data)
{
    std::lock_guard<std::mutex> lock(found.mutex);
    if (code == TK_OK) {
        found.devices.insert(data);
    } else {
        std::printf("error code=%u data=%s\n", unsigned(code), data);
    }
}

std::string hex(const ByteBuffer& bytes)
{
    std::string text;
    for (uint8_t byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        text += pair;
    }
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: consumer_cpp REQUEST LOGFILE\n");
        return 2;
    }
    LogToolCtrl::init(argv[2]);

    ByteBuffer query;
    ProtocolAnalysis::getAlphaByteArray(query, PACKET_MAGIC, -1, SEARCH_PACKET_TYPE, en_WHAT_SEARCH, 0, true, {});
    std::printf("query %s\n", hex(query).c_str());

    searchDeviceAsync(argv[1], onDevice);
    SearchDevice::getInstance().searchDevice(
        argv[1], [](uint8_t code, const std::string& text) { onDevice(code, text.c_str()); });
    std::this_thread::sleep_for(std::chrono::seconds(TK_SEARCH_TIMEOUT));

    std::lock_guard<std::mutex> lock(found.mutex);
    for (const std::string& device : found.devices) {
        std::printf("device %s\n", device.c_str());
    }
    std::fflush(stdout);
    return found.devices.empty() ? 1 : 0;
}
