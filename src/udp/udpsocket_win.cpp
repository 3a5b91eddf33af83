#include "udpsocket.h"

#include <iphlpapi.h>

#include <algorithm>
#include <map>
#include <optional>

#include "ipv4text.h"

const std::chrono::milliseconds FAILED_RECEIVE_PAUSE{5};

int pollSockets(pollfd* sockets, unsigned count)
{
    return WSAPoll(sockets, ULONG(count), -1);
}

namespace {

// A local IPv4 address and the IfIndex of the adapter that holds it.
struct LocalAddress {
    std::string ip;
    InterfaceIndex adapter;
};

// The local IPv4 addresses in the adapter chain's order; adapters without an
// address report "0.0.0.0" and are left out. Nothing when the list cannot be
// had, which is not the same as an empty list.
std::optional<std::vector<LocalAddress>> localAddresses()
{
    ULONG size = sizeof(IP_ADAPTER_INFO);
    std::vector<uint8_t> buffer(size);
    DWORD status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    if (status == ERROR_BUFFER_OVERFLOW) {
        buffer.assign(size, 0);
        status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    std::vector<LocalAddress> addresses;
    if (status == ERROR_NO_DATA) {
        return addresses;
    }
    if (status != ERROR_SUCCESS) {
        return std::nullopt;
    }
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()); adapter; adapter = adapter->Next) {
        for (IP_ADDR_STRING* address = &adapter->IpAddressList; address; address = address->Next) {
            const std::string text = address->IpAddress.String;
            if (text != "0.0.0.0") {
                addresses.push_back({text, InterfaceIndex(adapter->Index)});
            }
        }
    }
    return addresses;
}

// The adapters with their IPv4 unicast addresses, in a buffer that holds the
// chain (the first adapter at its start); empty when the list cannot be had.
std::vector<uint8_t> adapterChain()
{
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<uint8_t> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (status != NO_ERROR) {
        buffer.clear();
    }
    return buffer;
}

std::string utf8(const wchar_t* text)
{
    const int size = text ? WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr) : 0;
    if (size <= 1) {
        return "";
    }
    std::string result(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(result.size() - 1);  // the terminating zero
    return result;
}

std::vector<uint32_t> ipv4Addresses(const IP_ADAPTER_ADDRESSES& adapter)
{
    std::vector<uint32_t> addresses;
    for (const auto* unicast = adapter.FirstUnicastAddress; unicast; unicast = unicast->Next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr);
        if (in->sin_family == AF_INET) {
            addresses.push_back(ntohl(in->sin_addr.s_addr));
        }
    }
    return addresses;
}

// Whether a query could leave through the adapter (up, holding an IPv4
// address, and not the loopback one, which GetAdaptersInfo leaves out so that
// it has no endpoint), and it is the one asked for: by one of those addresses,
// or else by its friendly or its adapter name.
bool isWanted(const IP_ADAPTER_ADDRESSES& adapter, const std::string& nameOrAddress, std::optional<uint32_t> address)
{
    const std::vector<uint32_t> held = ipv4Addresses(adapter);
    if (adapter.OperStatus != IfOperStatusUp || adapter.IfType == IF_TYPE_SOFTWARE_LOOPBACK || held.empty()) {
        return false;
    }
    if (address) {
        return std::find(held.begin(), held.end(), *address) != held.end();
    }
    return nameOrAddress == adapter.AdapterName || nameOrAddress == utf8(adapter.FriendlyName);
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

// Each endpoint is bound to its own address, which picks the interface; a
// query for one adapter goes only through the endpoints on its addresses.
std::vector<unsigned> outgoingInterfaces(const std::string&, InterfaceIndex)
{
    return {0};
}

// Windows: one endpoint per local address, bound to it and a system-chosen port,
// so a query leaves once from every address. Keyed by the address text; an
// address listed twice keeps its first endpoint. Everything an endpoint
// receives arrived on its address's adapter.
UdpSocket::Endpoints UdpSocket::openEndpoints()
{
    Endpoints endpoints;
    for (const LocalAddress& address : localAddresses().value_or(std::vector<LocalAddress>{})) {
        if (!endpoints.count(address.ip)) {
            if (std::shared_ptr<XUdp> udp = openEndpoint(address.ip)) {
                endpoints.emplace(address.ip, Endpoint{std::move(udp), address.adapter});
            }
        }
    }
    return endpoints;
}

// Each endpoint has a port of its own, and SO_RCVBUF is honoured there as asked.
std::vector<UdpSocket::ListenerGroup> UdpSocket::openListeners(const Endpoints&)
{
    return {};
}

// Adapters come and go (Wi-Fi, VPN, USB): compare the addresses with the set's
// keys. An address that moved to another adapter counts as gone and appeared.
// A list that cannot be read changes nothing.
void UdpSocket::followAddressChanges()
{
    std::lock_guard<std::mutex> lock(m_followMutex);
    const std::optional<std::vector<LocalAddress>> addresses = localAddresses();
    if (!addresses) {
        return;
    }
    std::map<std::string, InterfaceIndex> current;
    for (const LocalAddress& address : *addresses) {
        current.emplace(address.ip, address.adapter);  // an address listed twice keeps its first adapter
    }
    std::vector<std::string> gone;
    std::map<std::string, InterfaceIndex> appeared;
    {
        std::lock_guard<std::mutex> lock(m_endpointsMutex);
        for (const auto& entry : m_sockets) {
            const auto now = current.find(entry.first);
            if (now == current.end() || now->second != entry.second.boundInterface) {
                gone.push_back(entry.first);
            }
        }
        for (const auto& address : current) {
            const auto endpoint = m_sockets.find(address.first);
            if (endpoint == m_sockets.end() || endpoint->second.boundInterface != address.second) {
                appeared.insert(address);
            }
        }
    }
    for (const std::string& ip : gone) {
        retireEndpoint(ip);
    }
    for (const auto& address : appeared) {
        if (std::shared_ptr<XUdp> udp = openEndpoint(address.first)) {
            addEndpoint(address.first, Endpoint{std::move(udp), address.second});
        }
    }
}

std::optional<InterfaceIndex> UdpSocket::findInterface(const std::string& nameOrAddress)
{
    const std::optional<uint32_t> address = parseDottedDecimal(nameOrAddress);
    std::vector<uint8_t> chain = adapterChain();
    for (auto* adapter = chain.empty() ? nullptr : reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(chain.data()); adapter;
         adapter = adapter->Next) {
        if (isWanted(*adapter, nameOrAddress, address)) {
            return InterfaceIndex(adapter->IfIndex);
        }
    }
    return std::nullopt;
}
