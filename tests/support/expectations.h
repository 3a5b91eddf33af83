// What the tests expect of the library and of the simulated devices, and the small
// tools they share to search and to record asynchronous callbacks: one place, so
// that a change on the wire or in the simulator is made once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

namespace support {

// The 24 bytes of every query, as the simulator logs them (hex=...).
extern const std::vector<uint8_t> QUERY_BYTES;
extern const std::string QUERY_HEX;

// An address of the private LAN, 10.77.subnet.host; tests give each case its own subnet.
std::string lanAddress(int subnet, int host);

// How the simulator's k-th device at ip describes itself by default, with "ip"
// added as the library adds it.
std::string simulatedDescription(const std::string& ip, int k);

// A request the library refuses before sending anything, with its code and text.
struct RequestError {
    std::string request;
    int code;
    std::string text;
};

// Every refused request of the tests; ip is a well-formed address that some of
// them name beside the fault (a test can watch a device there).
std::vector<RequestError> requestErrors(const std::string& ip);

// Names a case by its request in test output.
void PrintTo(const RequestError& error, std::ostream* os);

// A finished searchDevice: its code, its text (the library's copy already freed)
// and how long the call took.
struct Outcome {
    int code = -1;
    std::string data;
    double seconds = 0;
};

Outcome search(const std::string& request);

// The descriptions in a successful outcome's array, sorted, so that tests need not
// care about order; none (and a test failure) when the search did not succeed.
std::vector<std::string> sortedDescriptions(const Outcome& outcome);

// One call of an asynchronous search's callback.
struct Call {
    uint16_t code;
    std::string data;
};

// The calls that one asynchronous search's callback received.
class Recorder {
public:
    void add(uint16_t code, const char* data);
    // The calls once count have arrived, or all that arrived within limit: by
    // default a generous while, as a busy machine may hold the callbacks up.
    std::vector<Call> waitFor(size_t count, std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::vector<Call> calls();
    void clear();

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Call> m_calls;
};

// The callback for a recorder. Callbacks are plain function pointers with no user
// data, so each recorder (an object with static storage) gets its own function:
//   Recorder found;  searchDeviceAsync(request, recordTo<found>);
template <Recorder& recorder>
void recordTo(uint16_t code, const char* data)
{
    recorder.add(code, data);
}

// The calls' texts, sorted; a call with an error code shows as "code N".
std::vector<std::string> sortedTexts(const std::vector<Call>& calls);

}  // namespace support
