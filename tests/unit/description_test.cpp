// A reply's description: the body's JSON object with "ip" set to the sender, any
// other body passed on unchanged, and the short way that skips the JSON tree
// giving the same bytes as the nlohmann way whenever it takes a body.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compactdescription.h"
#include "reply.h"

namespace {

struct DescriptionCase {
    const char* body;
    const char* description;
};

class DescribeReplyTest : public testing::TestWithParam<DescriptionCase> {};

TEST_P(DescribeReplyTest, FromBody)
{
    EXPECT_EQ(describeReply(GetParam().body, "10.0.0.7"), GetParam().description);
}

INSTANTIATE_TEST_SUITE_P(
    Description, DescribeReplyTest,
    testing::Values(DescriptionCase{R"({"name":"x","ip":"1.1.1.1"})", R"({"ip":"10.0.0.7","name":"x"})"},
                    DescriptionCase{R"({"b":1,"a":2})", R"({"a":2,"b":1,"ip":"10.0.0.7"})"},
                    DescriptionCase{"null", R"({"ip":"10.0.0.7"})"}, DescriptionCase{" null ", R"({"ip":"10.0.0.7"})"},
                    DescriptionCase{"abc", "abc"}, DescriptionCase{"[1, 2]", "[1, 2]"}, DescriptionCase{"7", "7"},
                    DescriptionCase{"\"text\"", "\"text\""}, DescriptionCase{"", ""},
                    DescriptionCase{"{\"a\":1} {}", "{\"a\":1} {}"},
                    DescriptionCase{"{\"n\":\"\xC3\xA9\\u00e9\"}", "{\"ip\":\"10.0.0.7\",\"n\":\"\xC3\xA9\xC3\xA9\"}"},
                    DescriptionCase{"{\"n\":\"\xFF\"}", "{\"n\":\"\xFF\"}"}));  // not UTF-8: not JSON

// Bodies for the short way to a description, each against the nlohmann way it
// must match byte for byte; shortcut says whether the short way takes it.
struct CompactCase {
    std::string body;
    bool shortcut;
};

class CompactDescriptionTest : public testing::TestWithParam<CompactCase> {};

TEST_P(CompactDescriptionTest, SameBytesAsParsing)
{
    const std::string& body = GetParam().body;
    for (const std::string ip : {"10.0.0.7", "", "a\"b", "\x01"}) {
        const std::string expected = describeReplyByParsing(body, ip);
        EXPECT_EQ(describeReply(body, ip), expected) << "body " << body << ", sender " << ip;
        std::string compact;
        if (describeCompactly(body, ip, compact)) {
            EXPECT_EQ(compact, expected) << "body " << body << ", sender " << ip;
        }
    }
    std::string compact;
    EXPECT_EQ(describeCompactly(body, "10.0.0.7", compact), GetParam().shortcut) << body;
}

// Text is read a word at a time: a byte that ends a run of plain text must be
// seen wherever it falls within a word, in a value and in a name, up to the
// text's last bytes.
TEST(CompactDescription, SeesEveryByteThatEndsAPlainRun)
{
    struct Inserted {
        std::string bytes;
        bool inValue;  // the short way takes a value holding them
        bool inName;   // and a name
    };
    const std::vector<Inserted> inserts = {{"\\\"", true, false},  {"\\n", true, false},   {"\xC3\xA9", true, false},
                                           {"\x7F", true, true},   {"\x01", false, false}, {"\\u0041", false, false},
                                           {"\xC3", false, false}, {"\\/", false, false}};
    for (const Inserted& inserted : inserts) {
        for (std::size_t before = 0; before <= 17; ++before) {
            for (std::size_t after : {std::size_t(0), std::size_t(1), 17 - before}) {
                const std::string text = std::string(before, 'a') + inserted.bytes + std::string(after, 'b');
                for (const bool inName : {false, true}) {
                    const std::string body = inName ? "{\"" + text + "\":1}" : "{\"s\":\"" + text + "\"}";
                    std::string compact;
                    const bool taken = describeCompactly(body, "10.0.0.7", compact);
                    EXPECT_EQ(taken, inName ? inserted.inName : inserted.inValue) << body;
                    if (taken) {
                        EXPECT_EQ(compact, describeReplyByParsing(body, "10.0.0.7")) << body;
                    }
                }
            }
        }
    }
}

// Far beyond the few kilobytes a description is built in without the heap:
// members out of order at both levels, so every part is written twice.
std::string largeBody()
{
    std::string body = "{";
    for (int k = 400; k > 0; --k) {
        body += "\"m" + std::to_string(k) + "\" : {\"z\":\"" + std::string(20, 'v') + "\", \"a\":[" +
                std::to_string(k) + "]},";
    }
    return body + "\"a\":true}";
}

INSTANTIATE_TEST_SUITE_P(
    Description, CompactDescriptionTest,
    testing::Values(
        CompactCase{R"({"model":"VK-SIM","name":"sim-1","pad":"xxxx"})", true}, CompactCase{R"({})", true},
        CompactCase{largeBody(), true},
        CompactCase{
            " {\n\t\"b\" : [ 1 , -20 , true , false , null , [ ] , { } ] ,\r\"a\" : { \"y\" : 0 , \"x\" : \"\" } } ",
            true},                                                        // spaces, nested order
        CompactCase{R"({"ip":"1.1.1.1","ip":2,"j":"k","i":"h"})", true},  // the body's "ip"s give way
        CompactCase{R"({"ipa":1,"iq":2,"i":3,"":4})", true},              // names around "ip"
        CompactCase{R"({"s":"q\"b\\f\bn\nr\rt\t","d":")"
                    "\x7f~\"}",
                    true},  // escapes dump writes alike, DEL
        CompactCase{"{\"u\":\"\xC3\xA9\xE2\x82\xAC\xED\x9F\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"}", true},
        CompactCase{R"({"n":[0,-1,123456789012345678,-123456789012345678]})", true},
        CompactCase{R"({"a":1,"a":2})", false},  // duplicates: last wins
        CompactCase{R"({"o":{"b":1,"a":2,"b":3}})", false}, CompactCase{R"({"s":"\/"})", false},
        CompactCase{R"({"s":"\u00e9\u0041\u001F\ud83d\ude00"})", false},
        CompactCase{R"({"k\n":1})", false},  // escaped name
        CompactCase{R"({"n":1.5,"m":1e3,"z":-0,"w":1E+2,"v":0.10})", false},
        CompactCase{R"({"n":1234567890123456789,"m":18446744073709551616})", false},
        CompactCase{R"({"n":-9223372036854775809,"m":01})", false},
        CompactCase{"{\"s\":\"\xC0\xAF\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80\"}", false},  // overlong, surrogate
        CompactCase{"{\"s\":\"\xC3\"}", false}, CompactCase{"{\"s\":\"a\x01\"}", false},
        CompactCase{"\xEF\xBB\xBF{\"a\":1}", false},  // a byte-order mark
        CompactCase{R"({"a":1} {})", false}, CompactCase{R"({"a":1,})", false}, CompactCase{R"({"a" 1})", false},
        CompactCase{R"({"a":[1,]})", false}, CompactCase{R"({"a":tru})", false}, CompactCase{R"({"a":nulll})", false},
        CompactCase{"{\"a\":\"x", false}, CompactCase{R"(null)", false}, CompactCase{R"([{"a":1}])", false},
        CompactCase{"{\"a\":\f1}", false}, CompactCase{std::string("{\"a\":1}\0", 8), false},
        CompactCase{std::string(70, '[') + std::string(70, ']'), false},
        CompactCase{"{\"d\":" + std::string(63, '[') + std::string(63, ']') + "}", true},
        CompactCase{"{\"d\":" + std::string(64, '[') + std::string(64, ']') + "}", false}));

}  // namespace
