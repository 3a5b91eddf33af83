/*
 * Helpers shared by the search tests. They build a simulated device's LAN address and the
 * description it reports, list malformed requests with the error code and text each must produce,
 * time a blocking search and free its result, and sort results so they can be compared whatever
 * their order. Recorder collects asynchronous results under a mutex and notifies a condition
 * variable, so waitFor can block until enough results have arrived.
 */
#include "expectations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include <nlohmann/json.hpp>

#include "exports.h"

namespace support {

const std::vector<uint8_t> QUERY_BYTES = {0x58, 0x49, 0x52, 0x4b, 0xff, 0xff, 0xff, 0xff, 0x55, 0x88, 0x81, 0x00,
                                          0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x98, 0x00};
const std::string QUERY_HEX = "5849524bffffffff55888100000000000000000000009800";

std::string lanAddress(int subnet, int host)
{
    return "10.77." + std::to_string(subnet) + "." + std::to_string(host);
}

std::string simulatedDescription(const std::string& ip, int k)
{
    return R"({"ip":")" + ip + R"(","model":"VK-SIM","name":"sim-)" + std::to_string(k) + R"("})";
}

std::vector<RequestError> requestErrors(const std::string& ip)
{
    const std::string ipFormat = "IP format error";
    const std::string jsonParse = "JSON parse error";
    return {
        {R"([")" + ip + R"(","x"])", TK_ERR_INVALID_PARAM, ipFormat},
        {R"(["x",5])", TK_ERR_INVALID_PARAM, ipFormat},
        {R"(["300.1.1.1"])", TK_ERR_INVALID_PARAM, ipFormat},
        {R"([")" + ip + R"(","10.77.130"])", TK_ERR_INVALID_PARAM, ipFormat},
        {R"([")" + ip + R"(",5])", TK_ERR_JSON_EXCEPTION, jsonParse},
        {"{", TK_ERR_JSON_EXCEPTION, jsonParse},
        {"[1,2]", TK_ERR_JSON_EXCEPTION, jsonParse},
        {ip, TK_ERR_JSON_EXCEPTION, jsonParse},
        {R"([")" + ip + R"(")", TK_ERR_JSON_EXCEPTION, jsonParse},
    };
}

void PrintTo(const RequestError& error, std::ostream* os)
{
    *os << error.request;
}

Outcome search(const std::string& request)
{
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const SearchResult r = searchDevice(request.c_str());
    // Times only the blocking call. The code and text are copied into the outcome before the
    // result is freed.
    Outcome outcome{r.code, r.data, std::chrono::duration<double>(Clock::now() - start).count()};
    std::free(const_cast<char*>(r.data));  // as a host may: exports.h allows free() as well
    return outcome;
}

std::vector<std::string> sortedDescriptions(const Outcome& outcome)
{
    EXPECT_EQ(outcome.code, TK_OK) << outcome.data;
    std::vector<std::string> texts;
    // When the code is not OK, the data is error text rather than JSON, so the function returns an
    // empty list and does not attempt to parse it.
    if (outcome.code == TK_OK) {
        for (const nlohmann::json& element : nlohmann::json::parse(outcome.data)) {
            texts.push_back(element.dump());
        }
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

void Recorder::add(uint16_t code, const char* data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.push_back({code, data});
    m_changed.notify_all();
}

std::vector<Call> Recorder::waitFor(size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // Returns whatever has arrived once the limit passes, even if that is fewer than count; the
    // caller checks the size.
    m_changed.wait_for(lock, limit, [&] { return m_calls.size() >= count; });
    return m_calls;
}

std::vector<Call> Recorder::calls()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_calls;
}

void Recorder::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_calls.clear();
}

std::vector<std::string> sortedTexts(const std::vector<Call>& calls)
{
    std::vector<std::string> texts;
    for (const Call& call : calls) {
        // Errors become "code N", for example "code 5", so they sort and compare alongside the
        // device texts.
        texts.push_back(call.code == TK_OK ? call.data : "code " + std::to_string(call.code));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

}  // namespace support
