#include "udpsocket.h"

#include <iphlpapi.h>

const std::chrono::milliseconds FAILED_RECEIVE_PAUSE{5};

namespace {

// The local IPv4 addresses in the adapter chain's order; adapters without an
// address report "0.0.0.0" and are left out. Empty when the list cannot be had.
std::vector<std::string> getIPs()
{
    ULONG size = sizeof(IP_ADAPTER_INFO);
    std::vector<uint8_t> buffer(size);
    DWORD status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    if (status == ERROR_BUFFER_OVERFLOW) {
        buffer.assign(size, 0);
        status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    std::vector<std::string> ips;
    if (status != ERROR_SUCCESS) {
        return ips;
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

}  // namespace

// Each endpoint is bound to its own address, which picks the interface.
std::vector<unsigned> outgoingInterfaces(const std::string&)
{
    return {0};
}

// Windows: one endpoint per local address, bound to it and a system-chosen port,
// so a query leaves once from every address. Keyed by the address text; an
// address listed twice keeps its first endpoint.
void UdpSocket::openEndpoints()
{
    for (const std::string& ip : getIPs()) {
        if (m_sockets.count(ip)) {
            continue;
        }
        auto udp = std::make_shared<XUdp>();
        if (udp->CreateSocket() != 0 || !udp->Bind(ip, 0)) {
            continue;
        }
        udp->SetRecvBufferSize(RECEIVE_BUFFER_BYTES);
        m_sockets.emplace(ip, udp);
    }
    if (!m_sockets.empty()) {
        keepLibraryLoaded();
    }
}
