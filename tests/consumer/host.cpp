// A C++ host: an asynchronous search through the C function and one through the
// class interface, plus the codec and log classes, and the search coordinator
// and transport classes as the class interface declares them.
//   consumer_cpp REQUEST LOGFILE
// Prints "query HEX" (the discovery query as the installed codec builds it),
// "loopback HEX from ADDRESS typeid:SAME|OTHER" (a datagram the transport class
// sent to an endpoint of this host's and received from it), then "device JSON"
// for each description that arrived within the wait and "coordinator JSON" for
// each that the coordinator class of this host's own found, and sets the log up
// at LOGFILE. Exits 0 only when devices were found.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <netinet/in.h>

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

// The UDP endpoint, its fields public and in this order.
class XUdp {
public:
    XUdp();
    virtual ~XUdp();
    int CreateSocket();
    void Close();
    bool Bind(std::string ip, uint16_t port);
    int Send(const unsigned char* buf, int size, const char* ip, uint16_t port);
    int Recv(unsigned char* buf, int bufsize, sockaddr_in& from) const;

    int usock;
    std::mutex mtx;
    std::string bindIP;
    uint16_t bindPort;
};

enum EnumUdpInitState : int32_t { normal = 0, error = -1 };

// The transport and the coordinator, their operations only: their fields are
// the library's own.
class UdpSocket {
public:
    UdpSocket();
    ~UdpSocket();
    EnumUdpInitState sendData(const std::string& ip, uint32_t port, std::vector<uint8_t> str);
    void onReceive(std::function<void(std::vector<uint8_t>, std::string)> resultCallBack);
    void recvData(XUdp* udp);
};

class UdpHelper {
public:
    UdpHelper();
    ~UdpHelper();
    void init();
    void serchTerminal(const char* ipListStr, uint32_t port, std::function<void(uint8_t, const std::string&)> callBack);
};

namespace {

// The library's objects are larger than the declarations above say, so they
// are built only in room to spare, never by their declared size.
constexpr std::size_t LIBRARY_OBJECT_ROOM = 64 * 1024;

template <typename T>
T* buildInRoom()
{
    return new (::operator new(LIBRARY_OBJECT_ROOM)) T();
}

template <typename T>
void destroyInRoom(T* object)
{
    object->~T();
    ::operator delete(object);
}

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

// An endpoint of this host's on loopback gets a datagram from the transport
// class, which then receives it from that endpoint and hands it to its callback.
void loopbackThroughTheTransport()
{
    XUdp* endpoint = new XUdp;
    if (endpoint->CreateSocket() != 0 || !endpoint->Bind("", 0)) {
        std::printf("loopback endpoint failed\n");
        delete endpoint;
        return;
    }
    UdpSocket* transport = buildInRoom<UdpSocket>();
    std::string received;
    transport->onReceive(
        [&received](std::vector<uint8_t> bytes, std::string ip) { received = hex(bytes) + " from " + ip; });
    const ByteBuffer datagram{0x56, 0x4b, 0x01};
    if (transport->sendData("127.0.0.1", endpoint->bindPort, datagram) == normal) {
        transport->recvData(endpoint);
    }
    destroyInRoom(transport);
    const std::type_info& type = typeid(*endpoint);
    std::printf("loopback %s typeid:%s\n", received.c_str(), type == typeid(XUdp) ? "SAME" : "OTHER");
    delete endpoint;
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

    loopbackThroughTheTransport();

    std::mutex coordinatorMutex;
    std::set<std::string> coordinatorFound;
    UdpHelper* coordinator = buildInRoom<UdpHelper>();
    coordinator->init();
    coordinator->serchTerminal(argv[1], DEVICE_LISTENING_PORT, [&](uint8_t code, const std::string& text) {
        std::lock_guard<std::mutex> lock(coordinatorMutex);
        coordinatorFound.insert(std::to_string(code) + " " + text);
    });

    searchDeviceAsync(argv[1], onDevice);
    SearchDevice::getInstance().searchDevice(
        argv[1], [](uint8_t code, const std::string& text) { onDevice(code, text.c_str()); });
    std::this_thread::sleep_for(std::chrono::seconds(TK_SEARCH_TIMEOUT));
    destroyInRoom(coordinator);  // no callback of it runs afterwards

    for (const std::string& result : coordinatorFound) {
        std::printf("coordinator %s\n", result.c_str());
    }
    std::lock_guard<std::mutex> lock(found.mutex);
    for (const std::string& device : found.devices) {
        std::printf("device %s\n", device.c_str());
    }
    std::fflush(stdout);
    return found.devices.empty() ? 1 : 0;
}
