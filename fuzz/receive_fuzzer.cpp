// The receive path from a datagram's bytes to the text a search callback gets,
// through the coordinator without a transport. A search reply reaches the
// directed search first and then the broadcast search, as the same text; that
// text is the body unchanged or the body's object with "ip" set to the sender.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "commondefine.h"
#include "fuzzcheck.h"
#include "jsonnesting.h"
#include "protocol/protocolanalysis.h"
#include "udp/udphelper.h"

namespace {

const std::string SENDER = "10.77.128.1";

void checkDescription(const std::string& text, const std::string& body)
{
    if (text == body) {
        return;
    }
    nlohmann::json description = parseShallowJson(text);
    nlohmann::json original = parseShallowJson(body);
    FUZZ_CHECK(description.is_object());
    FUZZ_CHECK(original.is_object() || original.is_null());
    FUZZ_CHECK(description["ip"] == SENDER);
    description.erase("ip");
    if (original.is_object()) {
        original.erase("ip");
    } else {
        original = nlohmann::json::object();
    }
    FUZZ_CHECK(description == original);
    // searchDevice puts collected texts into its result array like this.
    nlohmann::json array = nlohmann::json::array();
    array.push_back(std::move(description));
    FUZZ_CHECK(!array.dump().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::vector<std::string> directed;
    std::vector<std::string> broadcast;
    UdpHelper helper;
    helper.serchTerminal("", DEVICE_LISTENING_PORT, [&](uint8_t code, const std::string& text) {
        FUZZ_CHECK(code == TK_OK);
        broadcast.push_back(text);
    });
    helper.serchTerminal(("[\"" + SENDER + "\"]").c_str(), DEVICE_LISTENING_PORT,
                         [&](uint8_t code, const std::string& text) {
                             FUZZ_CHECK(code == TK_OK);
                             directed.push_back(text);
                         });

    const std::vector<uint8_t> datagram(bytes, bytes + size);
    helper.onDatagram(datagram, SENDER, ANY_INTERFACE);
    helper.onDatagram(datagram, SENDER, ANY_INTERFACE);

    Alpha alpha;
    ProtocolAnalysis::analysisRcvData(datagram, alpha);
    const bool isReply = alpha.header.flag == PACKET_MAGIC && alpha.header.type == SEARCH_PACKET_TYPE;
    FUZZ_CHECK(directed.size() == (isReply ? 1u : 0u));
    FUZZ_CHECK(broadcast.size() == directed.size());
    if (isReply) {
        FUZZ_CHECK(directed[0] == broadcast[0]);
        checkDescription(directed[0], std::string(alpha.data.begin(), alpha.data.end()));
    }
    return 0;
}
