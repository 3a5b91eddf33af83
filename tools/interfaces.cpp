/*
 * Matches the --interface value against the host's interfaces and checks addresses against the
 * chosen interface's IPv4 networks. chooseInterface picks an interface by an address it holds or
 * by one of its names. When that fails it throws InterfaceError listing every interface.
 * onInterface and requireTargetsOn then test dotted-decimal addresses and expanded targets through
 * Network::contains, using host-order integers as parseIPv4 returns them.
 */
#include "interfaces.h"

#include <algorithm>

#include "targets.h"

namespace {

uint32_t maskOf(int prefix)
{
    // Sets the top prefix bits, so 24 gives 0xFFFFFF00. A prefix of 0 or below returns 0 directly
    // because shifting a 32-bit value by 32 is undefined, and prefixes above 32 are clamped to 32.
    return prefix <= 0 ? 0 : ~uint32_t(0) << (32 - std::min(prefix, 32));
}

std::string joined(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (const std::string& part : parts) {
        text += (text.empty() ? "" : separator) + part;
    }
    return text;
}

std::string networksText(const Interface& iface)
{
    std::vector<std::string> texts;
    for (const Network& network : iface.networks) {
        texts.push_back(network.text());
    }
    return texts.empty() ? "no IPv4 address" : joined(texts, ", ");
}

// What went wrong, then every interface on a line of its own.
InterfaceError withList(const std::string& problem, const std::vector<Interface>& interfaces)
{
    std::string text = problem + "; the interfaces of this host:";
    for (const Interface& iface : interfaces) {
        text += "\n  " + joined(iface.names, " / ") + "  " + networksText(iface);
    }
    return InterfaceError(text);
}

bool holds(const Interface& iface, uint32_t address)
{
    return std::any_of(iface.networks.begin(), iface.networks.end(),
                       [&](const Network& n) { return n.address == address; });
}

bool named(const Interface& iface, const std::string& name)
{
    return std::find(iface.names.begin(), iface.names.end(), name) != iface.names.end();
}

bool contains(const Interface& iface, uint32_t address)
{
    return std::any_of(iface.networks.begin(), iface.networks.end(),
                       [&](const Network& n) { return n.contains(address); });
}

}  // namespace

bool Network::contains(uint32_t other) const
{
    return ((address ^ other) & maskOf(prefix)) == 0;
}

std::string Network::text() const
{
    return ipv4Text(address) + "/" + std::to_string(prefix);
}

Interface chooseInterface(const std::vector<Interface>& interfaces, const std::string& nameOrAddress)
{
    // Text that parses as IPv4 is matched only against the interfaces' own addresses, never
    // against names; anything else is matched by name, and the first match in list order wins.
    const auto address = parseIPv4(nameOrAddress);
    const auto match = std::find_if(interfaces.begin(), interfaces.end(), [&](const Interface& i) {
        return address ? holds(i, *address) : named(i, nameOrAddress);
    });
    if (match == interfaces.end()) {
        throw withList(address ? "no interface holds the address " + nameOrAddress
                               : "no interface is named '" + nameOrAddress + "'",
                       interfaces);
    }
    // Only an interface found by name can get here without a network, since a match by address
    // needs one.
    if (match->networks.empty()) {
        throw withList("interface '" + nameOrAddress + "' has no IPv4 address", interfaces);
    }
    return *match;
}

bool onInterface(const Interface& iface, const std::string& ip)
{
    const auto address = parseIPv4(ip);
    return address && contains(iface, *address);
}

void requireTargetsOn(const Interface& iface, const std::vector<std::string>& targets)
{
    for (const std::string& target : targets) {
        for (const std::string& address : expandTargets({target})) {
            if (!onInterface(iface, address)) {
                const std::string which = address == target ? "" : " (" + address + ")";
                throw InterfaceError("target '" + target + "'" + which + " is outside interface " + describe(iface) +
                                     ": no device there would be listed");
            }
        }
    }
}

std::string describe(const Interface& iface)
{
    return iface.names.front() + " (" + networksText(iface) + ")";
}
