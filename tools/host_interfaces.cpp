// The host's interfaces as the system lists them: the only platform code of --interface.
#include "interfaces.h"

#include <algorithm>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

namespace {

std::string utf8(const wchar_t* text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // At least one byte is allocated so that dropping the terminator below cannot underflow when
    // the conversion fails and returns 0; for "eth", size is 4 and the result is trimmed to 3
    // characters.
    std::string result(size_t(std::max(size, 1)), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, result.data(), size, nullptr, nullptr);
    result.resize(result.size() - 1);  // the terminating zero
    return result;
}

}  // namespace

// Lists IPv4 adapters only, skipping anycast, multicast and DNS-server entries; each interface is
// named first by its friendly name, then by its adapter name.
std::vector<Interface> hostInterfaces()
{
    const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG status = ERROR_BUFFER_OVERFLOW;
    // On ERROR_BUFFER_OVERFLOW the call writes the required length into size, so the next attempt
    // resizes to it; after three overflows the error below is thrown.
    for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        status = GetAdaptersAddresses(AF_INET, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (status != NO_ERROR) {
        throw InterfaceError("cannot list the interfaces (GetAdaptersAddresses: " + std::to_string(status) + ")");
    }
    std::vector<Interface> interfaces;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        Interface iface{{utf8(adapter->FriendlyName), adapter->AdapterName}, {}};
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(unicast->Address.lpSockaddr);
            // Addresses of any other family are skipped, because the sockaddr_in cast is only
            // valid for IPv4.
            if (in->sin_family != AF_INET) {
                continue;
            }
            // The address is stored in host byte order together with its on-link prefix length.
            iface.networks.push_back({ntohl(in->sin_addr.s_addr), int(unicast->OnLinkPrefixLength)});
        }
        interfaces.push_back(std::move(iface));
    }
    return interfaces;
}

#else
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <bitset>

namespace {

// The caller must pass an IPv4 sockaddr; the address comes back in host byte order.
uint32_t ipv4Of(const sockaddr* address)
{
    return ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
}

// An address labelled eth0:1 belongs to eth0; interface names never hold ':'.
std::string deviceName(const char* label)
{
    const std::string name = label;
    return name.substr(0, name.find(':'));
}

}  // namespace

std::vector<Interface> hostInterfaces()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        throw InterfaceError("cannot list the interfaces (getifaddrs failed)");
    }
    std::vector<Interface> interfaces;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        const std::string name = deviceName(entry->ifa_name);
        // getifaddrs yields one entry per address, so entries sharing a device name are merged
        // into one interface, keyed by its first name; devices without IPv4 addresses still
        // appear, with no networks.
        auto iface = std::find_if(interfaces.begin(), interfaces.end(),
                                  [&](const Interface& i) { return i.names.front() == name; });
        if (iface == interfaces.end()) {
            iface = interfaces.insert(interfaces.end(), Interface{{name}, {}});
        }
        if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && entry->ifa_netmask) {
            const int prefix = int(std::bitset<32>(ipv4Of(entry->ifa_netmask)).count());
            iface->networks.push_back({ipv4Of(entry->ifa_addr), prefix});
        }
    }
    freeifaddrs(list);
    return interfaces;
}

#endif
