#pragma once

// What the Windows tests under Wine share: the adapter list as the library reads
// it, the settings their runner scripts pass, and the simulators' logs.

#include <winsock2.h>
#include <iphlpapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace wine {

// The adapter list as GetAdaptersInfo gives it; empty when it cannot be read.
inline std::vector<uint8_t> adapterList()
{
    ULONG size = 0;
    std::vector<uint8_t> buffer;
    DWORD status = ERROR_BUFFER_OVERFLOW;
    while (status == ERROR_BUFFER_OVERFLOW) {
        buffer.assign(std::max<ULONG>(size, 1), 0);
        status = GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &size);
    }
    return status == ERROR_SUCCESS ? buffer : std::vector<uint8_t>{};
}

// The first adapter of a list from adapterList, or null.
inline IP_ADAPTER_INFO* firstAdapter(std::vector<uint8_t>& list)
{
    return list.empty() ? nullptr : reinterpret_cast<IP_ADAPTER_INFO*>(list.data());
}

// Every IPv4 address the adapter list reports, as the library reads it.
inline std::vector<std::string> adapterAddresses()
{
    std::vector<uint8_t> list = adapterList();
    std::vector<std::string> found;
    for (IP_ADAPTER_INFO* adapter = firstAdapter(list); adapter; adapter = adapter->Next) {
        for (IP_ADDR_STRING* a = &adapter->IpAddressList; a; a = a->Next) {
            found.push_back(a->IpAddress.String);
        }
    }
    return found;
}

inline std::string requiredEnv(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || !*value) {
        std::fprintf(stderr, "%s is not set; run this through its runner script in tests/windows\n", name);
        std::exit(2);
    }
    return value;
}

// The value of name=... in a simulator's log line.
inline std::string field(const std::string& line, const std::string& name)
{
    const size_t start = line.find(name + "=");
    if (start == std::string::npos) {
        return "";
    }
    const size_t value = start + name.size() + 1;
    return line.substr(value, line.find(' ', value) - value);
}

// A simulator's log, read from where the previous call stopped.
class SimulatorLog {
public:
    explicit SimulatorLog(const char* variable) : m_path(requiredEnv(variable)) { fresh(); }

    std::vector<std::string> fresh()
    {
        std::vector<std::string> lines;
        std::ifstream log(m_path);
        std::string line;
        for (size_t i = 0; std::getline(log, line); ++i) {
            if (i >= m_seen) {
                lines.push_back(line);
            }
        }
        m_seen += lines.size();
        return lines;
    }

private:
    std::string m_path;
    size_t m_seen = 0;
};

}  // namespace wine
