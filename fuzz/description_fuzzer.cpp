// A reply body's description: the short way (describeReply) must give exactly
// the bytes of the nlohmann way (describeReplyByParsing) for every body. The
// first byte picks the sender's text, so odd ones are tried too.
#include <cstddef>
#include <cstdint>
#include <string>

#include "compactdescription.h"
#include "fuzzcheck.h"
#include "reply.h"

namespace {

const std::string SENDERS[] = {"10.77.128.1", "", "a\"b", "x\\y", "\xC3\xA9", "\x7F", "tab\t"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const std::string& ip = SENDERS[bytes[0] % (sizeof(SENDERS) / sizeof(SENDERS[0]))];
    const std::string body(reinterpret_cast<const char*>(bytes + 1), size - 1);
    const std::string expected = describeReplyByParsing(body, ip);
    std::string compact;
    if (describeCompactly(body, ip, compact)) {
        FUZZ_CHECK(compact == expected);
    }
    FUZZ_CHECK(describeReply(body, ip) == expected);
    return 0;
}
