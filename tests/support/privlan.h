#pragma once

// Test support for anything that sends datagrams: it must run on the private LAN
// that scripts/privlan builds, and it starts simulated devices inside it.

#include <set>
#include <string>
#include <vector>

namespace privlan {

// Ends the process unless its network namespace holds exactly these interfaces,
// so nothing can reach a real network by mistake.
void requireInterfaces(const std::set<std::string>& expected);

// The host side of the private LAN: lo and our veth end, set up by scripts/privlan;
// with --networks 2 also the second network's veth end.
void requirePrivateLan();

// Runs a program to its end and returns its exit status and standard output.
struct Finished {
    int status = -1;
    std::string output;
};
Finished run(const std::vector<std::string>& argv);

// argv for a host program that ends while threads of the library still run
// its callbacks: the memory those threads hold is in use, not lost, and a leak
// check at its exit cannot tell the two apart, so that check is off for it
// (every other sanitizer check stays on).
std::vector<std::string> leavingWhileCallbacksRun(const std::vector<std::string>& argv);

// Prints "program: why" on standard error and ends the process with status.
[[noreturn]] void fail(const char* program, const std::string& why, int status = 2);

// The value of an environment variable the test runner sets; ends the process when missing.
std::string requiredEnv(const char* name);

// A device simulator running in a device namespace for the life of the object:
// that of the first network, or of the second (scripts/privlan --networks 2).
class Devices {
public:
    explicit Devices(const std::vector<std::string>& args, int network = 1);
    ~Devices();
    Devices(const Devices&) = delete;
    Devices& operator=(const Devices&) = delete;

    // One line per datagram the simulator received, as it logged them; it
    // first logs what it has received but not read yet.
    std::vector<std::string> received() const;

private:
    // Waits until the simulator has logged every datagram it received.
    void settle() const;

    int m_pid = -1;
    int m_output = -1;  // kept open so the simulator never writes to a closed pipe
    std::string m_logPath;
};

}  // namespace privlan
