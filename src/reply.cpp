/*
 * Describes a reply's body, trying a compact path before a full JSON parse, and builds each
 * Reply's description once under double-checked locking.
 */
#include "reply.h"

#include <nlohmann/json.hpp>

#include "compactdescription.h"
#include "jsonnesting.h"
#include "udp/trace.h"

std::string describeReply(std::string_view body, std::string_view ip)
{
    std::string description;
    if (describeCompactly(body, ip, description)) {
        return description;
    }
    return describeReplyByParsing(body, ip);
}

std::string describeReplyByParsing(std::string_view body, std::string_view ip)
{
    try {
        nlohmann::json value = parseShallowJson(body);
        // A discarded parse, an array or a scalar passes through unchanged; a null body becomes an
        // object holding only "ip".
        if (value.is_discarded() || !(value.is_object() || value.is_null())) {
            return std::string(body);
        }
        value["ip"] = ip;
        return value.dump();
    } catch (const std::exception&) {
        return std::string(body);
    }
}

const std::string& Reply::description() const
{
    // The acquire load pairs with the release store below, so a thread that sees true also sees
    // the finished description.
    if (!m_described.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> lock(m_describing);
        if (!m_described.load(std::memory_order_relaxed)) {
            m_description = describeReply(m_body, m_ip);
            m_described.store(true, std::memory_order_release);
        }
    }
    return m_description;
}

void traceDroppedReplies(std::size_t count)
{
    if (count > 0) {
        trace("search: {} replies dropped, memory bound reached\r\n", count);
    }
}
