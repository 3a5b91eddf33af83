// The receive path from a datagram's bytes to the text a search callback gets,
// and to searchDevice's result array, through the coordinator without a
// transport. A search reply reaches the directed search first and then the
// broadcast searches, as the same text; that text is the body unchanged or the
// body's object with "ip" set to the sender. The array holds it once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "collection.h"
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
}

// searchDevice's result once the text arrived twice (nullopt: nothing arrived):
// an array of the text's value once, an empty one when the text is not JSON.
void checkCollected(Collection& collection, const std::optional<std::string>& text)
{
    const CollectedResult result = collection.result(TK_ERR_TIMEOUT, "none");
    const std::string array = result.text;
    std::free(result.text);
    if (!text) {
        FUZZ_CHECK(result.code == TK_ERR_TIMEOUT && array == "none");
        return;
    }
    FUZZ_CHECK(result.code == TK_OK);
    const nlohmann::json value = parseShallowJson(*text);
    if (value.is_discarded()) {
        FUZZ_CHECK(array == "[]");
        return;
    }
    const nlohmann::json collected = nlohmann::json::parse(array, nullptr, /*allow_exceptions=*/false);
    FUZZ_CHECK(collected.is_array() && collected.size() == 1 && collected[0] == value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    std::vector<std::string> directed;
    std::vector<std::string> broadcast;
    const auto collection = std::make_shared<Collection>();
    UdpHelper helper;
    helper.serchTerminal("", DEVICE_LISTENING_PORT, collection);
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
    helper.onDatagram(datagram, SENDER, ANY_INTERFACE);

    Alpha alpha;
    ProtocolAnalysis::analysisRcvData(datagram, alpha);
    const bool isReply = alpha.header.flag == PACKET_MAGIC && alpha.header.type == SEARCH_PACKET_TYPE;
    FUZZ_CHECK(directed.size() == (isReply ? 1u : 0u));
    FUZZ_CHECK(broadcast.size() == 2 * directed.size());
    if (isReply) {
        FUZZ_CHECK(directed[0] == broadcast[0] && broadcast[0] == broadcast[1]);
        checkDescription(directed[0], std::string(alpha.data.begin(), alpha.data.end()));
        checkCollected(*collection, directed[0]);
    } else {
        checkCollected(*collection, std::nullopt);
    }
    return 0;
}
