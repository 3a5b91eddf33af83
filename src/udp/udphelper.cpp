#include "udphelper.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "../commondefine.h"
#include "../jsonnesting.h"
#include "../protocol/protocolanalysis.h"
#include "ipv4text.h"
#include "udpsocket.h"

namespace {

using nlohmann::json;

bool isRequestSpace(char c)
{
    switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
        return true;
    default:
        return false;
    }
}

// The values of a request that name targets; null names none.
std::vector<const json*> requestValues(const json& request)
{
    std::vector<const json*> values;
    if (request.is_array() || request.is_object()) {
        for (const json& value : request) {  // objects iterate in member-name order
            values.push_back(&value);
        }
    } else if (!request.is_null()) {
        values.push_back(&request);
    }
    return values;
}

constexpr uint16_t SEARCH_PACKET_TYPE = 0x8855;

ByteBuffer discoveryQuery()
{
    ByteBuffer query;
    ProtocolAnalysis::getAlphaByteArray(query, PACKET_MAGIC, -1, SEARCH_PACKET_TYPE, en_WHAT_SEARCH, 0, true, {});
    return query;
}

template <typename Callback, typename... Args>
void invokeQuietly(const Callback& callback, Args&&... args)
{
    try {
        callback(std::forward<Args>(args)...);
    } catch (...) {
        // A failing search must not keep the reply from the others.
    }
}

}  // namespace

std::vector<std::string> stringToVectorIP(std::string input, bool& ipFormatError, bool& jsonParseError)
{
    input.erase(std::remove_if(input.begin(), input.end(), isRequestSpace), input.end());
    if (input.empty()) {
        return {};
    }
    const json request = json::parse(input, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
    if (request.is_discarded()) {
        jsonParseError = true;
        return {};
    }
    std::set<std::string> targets;
    for (const json* value : requestValues(request)) {
        if (!value->is_string()) {
            jsonParseError = true;
            return {};
        }
        const std::string& text = value->get_ref<const std::string&>();
        if (isValidIPv4(text)) {
            targets.insert(text);
        } else {
            ipFormatError = true;
        }
    }
    return {targets.begin(), targets.end()};
}

bool isValidIPv4(const std::string& ip)
{
    return parseDottedDecimal(ip).has_value();
}

std::string describeReply(const std::string& body, const std::string& ip)
{
    try {
        json value = parseShallowJson(body);
        if (value.is_discarded() || !(value.is_object() || value.is_null())) {
            return body;
        }
        value["ip"] = ip;
        return value.dump();
    } catch (const std::exception&) {
        return body;
    }
}

UdpHelper::~UdpHelper()
{
    // Stop the receive threads before the registrations they dispatch to go away.
    m_udp.reset();
}

void UdpHelper::init()
{
    auto udp = std::make_shared<UdpSocket>();
    udp->onReceive([this](std::vector<uint8_t> datagram, std::string ip) { onDatagram(std::move(datagram), ip); });
    std::lock_guard<std::mutex> lock(m_mutx);
    m_udp = std::move(udp);
}

SearchId UdpHelper::serchTerminal(const char* ipListStr, uint32_t port, SearchCallback callBack)
{
    // Before the lock: retiring an endpoint waits for its receive thread, which
    // may be dispatching a reply under it. m_udp is set once, before any search.
    if (m_udp) {
        m_udp->followAddressChanges();
    }
    std::lock_guard<std::mutex> lock(m_mutx);
    const SearchId search = ++m_lastSearch;
    bool ipFormatError = false;
    bool jsonParseError = false;
    std::vector<std::string> targets = stringToVectorIP(ipListStr ? ipListStr : "", ipFormatError, jsonParseError);
    if (ipFormatError) {
        invokeQuietly(callBack, TK_ERR_INVALID_PARAM, std::string("IP format error"));
        return search;
    }
    if (jsonParseError) {
        invokeQuietly(callBack, TK_ERR_JSON_EXCEPTION, std::string("JSON parse error"));
        return search;
    }
    if (targets.empty()) {
        targets.emplace_back(UDP_BROADCAST_ADDRESS);
    }
    const ByteBuffer query = discoveryQuery();
    for (const std::string& target : targets) {
        // Replies are matched by their sender's plain address; the query itself
        // goes out under the request's own text.
        const std::string address = canonicalDottedDecimal(target);
        if (address == UDP_BROADCAST_ADDRESS) {
            m_serchResultCallBack = {search, callBack};
        } else {
            m_callbacks[address].push_back({search, callBack});
        }
        if (m_udp) {
            m_udp->sendData(target, port, query);
        }
    }
    return search;
}

void UdpHelper::endSearch(SearchId search, const std::function<void()>& whileLocked)
{
    std::lock_guard<std::mutex> lock(m_mutx);
    for (auto entry = m_callbacks.begin(); entry != m_callbacks.end();) {
        entry->second.remove_if([search](const Registration& r) { return r.search == search; });
        entry = entry->second.empty() ? m_callbacks.erase(entry) : std::next(entry);
    }
    if (m_serchResultCallBack.search == search) {
        m_serchResultCallBack = {};
    }
    whileLocked();
}

void UdpHelper::onDatagram(std::vector<uint8_t> datagram, const std::string& ip)
{
    Alpha alpha;
    ProtocolAnalysis::analysisRcvData(datagram, alpha);
    if (alpha.header.type != SEARCH_PACKET_TYPE) {
        return;
    }
    // The description is the same for every search, so it is built once and
    // outside the lock.
    returnData(describeReply(std::string(alpha.data.begin(), alpha.data.end()), ip), ip);
}

void UdpHelper::returnData(const std::string& description, const std::string& ip)
{
    std::lock_guard<std::mutex> lock(m_mutx);
    const auto entry = m_callbacks.find(ip);
    if (entry != m_callbacks.end()) {
        // The first reply answers every search that asked this address.
        const std::list<Registration> waiting = std::move(entry->second);
        m_callbacks.erase(entry);
        for (const Registration& registration : waiting) {
            invokeQuietly(registration.callback, TK_OK, description);
        }
    } else if (m_serchResultCallBack.callback) {
        invokeQuietly(m_serchResultCallBack.callback, TK_OK, description);
    }
}
