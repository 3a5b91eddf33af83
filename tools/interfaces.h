#pragma once

// vestra-discover's --interface: the host's interfaces, their IPv4 networks, and
// which devices and targets lie on the one chosen. Parameters are "iface": Windows
// headers define "interface" as a macro.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// An IPv4 address of the interface and the length of its network prefix.
struct Network {
    uint32_t address;
    int prefix;

    bool contains(uint32_t other) const;
    std::string text() const;  // 10.88.0.1/16
};

struct Interface {
    // Linux: the name; Windows: the friendly name, then the adapter name.
    std::vector<std::string> names;
    std::vector<Network> networks;  // empty without an IPv4 address
};

struct InterfaceError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The host's interfaces, each once with all its IPv4 networks.
std::vector<Interface> hostInterfaces();

// The interface with that name, or holding that IPv4 address. Throws
// InterfaceError naming what was asked and listing every interface when none
// matches or the match has no IPv4 address.
Interface chooseInterface(const std::vector<Interface>& interfaces, const std::string& nameOrAddress);

// Whether an address in dotted decimal lies in one of the interface's networks.
bool onInterface(const Interface& iface, const std::string& ip);

// Throws InterfaceError naming the first target with an address outside the
// interface's networks.
void requireTargetsOn(const Interface& iface, const std::vector<std::string>& targets);

// "vkh2 (10.88.0.1/16)": the interface's first name and its networks.
std::string describe(const Interface& iface);
