#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class UdpSocket;

// Turns a search request (a JSON text of IPv4 address texts) into its targets:
// distinct texts in ascending byte order. Malformed JSON or a non-text value sets
// jsonParseError and yields nothing; an invalid address sets ipFormatError and is
// skipped. The flags are only ever set, never cleared.
std::vector<std::string> stringToVectorIP(std::string input, bool& ipFormatError, bool& jsonParseError);

// Dotted-decimal with exactly four segments of digits, each at most 255.
// Leading zeros and one trailing dot are accepted.
bool isValidIPv4(const std::string& ip);

// Receives a result code and a text: a request error, or a device description.
using SearchCallback = std::function<void(uint8_t code, const std::string& text)>;
// Identifies one search's registrations.
using SearchId = uint64_t;

// The reply's JSON object (or null) with "ip" set to the sender, serialised
// compactly; any other body, or one nested deeper than MAX_JSON_NESTING, is
// passed on unchanged.
std::string describeReply(const std::string& body, const std::string& ip);

// Sends each search's queries and hands every reply to the searches waiting for
// its sender, or else to the latest broadcast search.
class UdpHelper {
public:
    UdpHelper() = default;
    ~UdpHelper();
    UdpHelper(const UdpHelper&) = delete;
    UdpHelper& operator=(const UdpHelper&) = delete;

    // Opens the transport and starts receiving. Until then searches send nothing.
    void init();
    // Registers callBack under every target and sends one query to each. A
    // malformed request reaches callBack (code 3 or 16) before this returns.
    SearchId serchTerminal(const char* ipListStr, uint32_t port, SearchCallback callBack);
    // Removes what search still has registered; whileLocked runs under the same
    // lock as reply dispatch, so no reply reaches the search after it.
    void endSearch(SearchId search, const std::function<void()>& whileLocked);
    // The receive handler: one datagram and its sender's address.
    void onDatagram(std::vector<uint8_t> datagram, const std::string& ip);

private:
    struct Registration {
        SearchId search = 0;
        SearchCallback callback;
    };

    void returnData(const std::string& description, const std::string& ip);

    std::mutex m_mutx;
    std::shared_ptr<UdpSocket> m_udp;
    Registration m_serchResultCallBack;
    std::map<std::string, std::list<Registration>> m_callbacks;
    SearchId m_lastSearch = 0;
};
