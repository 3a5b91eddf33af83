#include "udpsocket.h"

#include <iphlpapi.h>

#include <optional>
#include <set>

const std::chrono::milliseconds FAILED_RECEIVE_PAUSE{5};

namespace {

// The local IPv4 addresses in the adapter chain's order; adapters without an
// address report "0.0.0.0" and are left out. Nothing when the list cannot be
// had, which is not the same as an empty list.
std::optional<std::vector<std::string>> getIPs()
{
    ULONG size = sizeof(IP_ADAPTER_INFO);
    std::vector<uint8_t> buffer(size);
    DWORD status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    if (status == ERROR_BUFFER_OVERFLOW) {
        buffer.assign(size, 0);
        status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    std::vector<std::string> ips;
    if (status == ERROR_NO_DATA) {
        return ips;
    }
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); adapter; adapter = adapter->Next) {
        for (IP_ADDR_STRING* address = &adapter->IpAddressList; address; address = address->Next) {
            const std::string text = address->IpAddress.String;
            if (text != "0.0.0.0") {
                ips.push_back(text);
            }
        }
    }
    return ips;
}

// The receive threads run this DLL's code until the process ends, and FreeLibrary
// cannot wait for them: it holds the loader lock that an ending thread needs. So
// once they exist, the DLL stays loaded; at process exit Windows ends them first.
void keepLibraryLoaded()
{
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&keepLibraryLoaded), &self);
}

// An endpoint bound to ip and a system-chosen port; null when that fails.
std::shared_ptr<XUdp> openEndpoint(const std::string& ip)
{
    auto udp = std::make_shared<XUdp>();
    if (udp->CreateSocket() != 0 || !udp->Bind(ip, 0)) {
        return nullptr;
    }
    udp->SetRecvBufferSize(RECEIVE_BUFFER_BYTES);
    keepLibraryLoaded();
    return udp;
}

}  // namespace

// Each endpoint is bound to its own address, which picks the interface.
std::vector<unsigned> outgoingInterfaces(const std::string&, InterfaceIndex)
{
    return {0};
}

// Windows: one endpoint per local address, bound to it and a system-chosen port,
// so a query leaves once from every address. Keyed by the address text; an
// address listed twice keeps its first endpoint.
UdpSocket::Endpoints UdpSocket::openEndpoints()
{
    Endpoints endpoints;
    for (const std::string& ip : getIPs().value_or(std::vector<std::string>{})) {
        if (!endpoints.count(ip)) {
            if (std::shared_ptr<XUdp> udp = openEndpoint(ip)) {
                endpoints.emplace(ip, std::move(udp));
            }
        }
    }
    return endpoints;
}

// Each endpoint has a port of its own, and SO_RCVBUF is honoured there as asked.
std::vector<std::shared_ptr<XUdp>> UdpSocket::openListeners(const Endpoints&)
{
    return {};
}

// Adapters come and go (Wi-Fi, VPN, USB): compare the addresses with the set's
// keys. A list that cannot be read changes nothing.
void UdpSocket::followAddressChanges()
{
    std::lock_guard<std::mutex> lock(m_followMutex);
    const std::optional<std::vector<std::string>> ips = getIPs();
    if (!ips) {
        return;
    }
    const std::set<std::string> current(ips->begin(), ips->end());
    std::vector<std::string> gone;
    std::vector<std::string> appeared;
    {
        std::lock_guard<std::mutex> lock(m_endpointsMutex);
        for (const auto& entry : m_sockets) {
            if (!current.count(entry.first)) {
                gone.push_back(entry.first);
            }
        }
        for (const std::string& ip : current) {
            if (!m_sockets.count(ip)) {
                appeared.push_back(ip);
            }
        }
    }
    for (const std::string& ip : gone) {
        retireEndpoint(ip);
    }
    for (const std::string& ip : appeared) {
        if (std::shared_ptr<XUdp> udp = openEndpoint(ip)) {
            addEndpoint(ip, std::move(udp));
        }
    }
}
