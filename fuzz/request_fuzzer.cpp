// Search requests as a host could pass them: parsing yields distinct valid
// addresses in ascending order, and the coordinator reports at most one error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "commondefine.h"
#include "fuzzcheck.h"
#include "udp/udphelper.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    const std::string request(reinterpret_cast<const char*>(bytes), size);
    bool ipFormatError = false;
    bool jsonParseError = false;
    const std::vector<std::string> targets = stringToVectorIP(request, ipFormatError, jsonParseError);
    for (size_t i = 0; i < targets.size(); ++i) {
        FUZZ_CHECK(isValidIPv4(targets[i]));
        FUZZ_CHECK(i == 0 || targets[i - 1] < targets[i]);
    }
    FUZZ_CHECK(!jsonParseError || targets.empty());

    // The coordinator without a transport sends nothing; it sees the request as
    // a C string, so it ends at the first NUL.
    UdpHelper helper;
    std::vector<uint8_t> codes;
    helper.serchTerminal(request.c_str(), DEVICE_LISTENING_PORT,
                         [&codes](uint8_t code, const std::string&) { codes.push_back(code); });
    FUZZ_CHECK(codes.size() <= 1);
    FUZZ_CHECK(codes.empty() || codes[0] == TK_ERR_INVALID_PARAM || codes[0] == TK_ERR_JSON_EXCEPTION);
    return 0;
}
