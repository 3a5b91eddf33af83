// The nesting limit on reply bodies and collected texts.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "jsonnesting.h"
#include "support/nesting.h"
#include "support/smallstack.h"
#include "reply.h"

namespace {

using nesting::nestedArrays;
using nesting::nestedObjects;

struct NestingCase {
    const char* name;
    std::string text;
    size_t limit;
    bool deeper;
};

class NestingTest : public testing::TestWithParam<NestingCase> {};

TEST_P(NestingTest, CountsOnlyBracketsOutsideStrings)
{
    EXPECT_EQ(nestsDeeperThan(GetParam().text, GetParam().limit), GetParam().deeper);
}

INSTANTIATE_TEST_SUITE_P(Nesting, NestingTest,
                         testing::Values(NestingCase{"ScalarAtZero", "17", 0, false},
                                         NestingCase{"EmptyArrayAtZero", "[]", 0, true},
                                         NestingCase{"EmptyArrayAtOne", "[]", 1, false},
                                         NestingCase{"MixedAtTwo", R"({"a":[{}]})", 2, true},
                                         NestingCase{"MixedAtThree", R"({"a":[{}]})", 3, false},
                                         NestingCase{"SiblingsDoNotAdd", "[[],[],{}]", 2, false},
                                         NestingCase{"BracketsInsideAString", R"(["[[[[{{{{"])", 1, false},
                                         NestingCase{"EscapedQuoteKeepsTheStringOpen", R"(["\"[[[["])", 1, false},
                                         NestingCase{"EscapedBackslashEndsTheString", R"(["\\",[[]]])", 2, true},
                                         NestingCase{"UnbalancedClosersAreIgnored", "]]]][[", 2, false},
                                         NestingCase{"UnterminatedOpeners", "[[[", 2, true}),
                         [](const testing::TestParamInfo<NestingCase>& info) { return info.param.name; });

struct DepthCase {
    const char* name;
    std::string (*make)(size_t);
};

class ParseDepthTest : public testing::TestWithParam<DepthCase> {};

TEST_P(ParseDepthTest, ParsesUpToTheLimitAndNotBeyond)
{
    // parseShallowJson must accept exactly MAX_JSON_NESTING levels and discard one more. The dump
    // comparison also requires the generated text to be compact, the same form nlohmann's dump
    // emits.
    const nlohmann::json atLimit = parseShallowJson(GetParam().make(MAX_JSON_NESTING));
    ASSERT_FALSE(atLimit.is_discarded());
    EXPECT_EQ(atLimit.dump(), GetParam().make(MAX_JSON_NESTING));
    EXPECT_TRUE(parseShallowJson(GetParam().make(MAX_JSON_NESTING + 1)).is_discarded());
}

INSTANTIATE_TEST_SUITE_P(Nesting, ParseDepthTest,
                         testing::Values(DepthCase{"Arrays", nestedArrays}, DepthCase{"Objects", nestedObjects}),
                         [](const testing::TestParamInfo<DepthCase>& info) { return info.param.name; });

TEST(ParseShallowJson, TextThatIsNotJsonStaysDiscarded)
{
    // Empty text, garbage, truncated input, two top-level values and a trailing comment are all
    // discarded.
    for (const char* text : {"", "abc", "[1,2", "{} {}", "[1]//c"}) {
        EXPECT_TRUE(parseShallowJson(text).is_discarded()) << text;
    }
    // Keys come back sorted because nlohmann::json stores objects in a std::map by default.
    EXPECT_EQ(parseShallowJson(R"({"b":1,"a":[true,null]})").dump(), R"({"a":[true,null],"b":1})");
}

// A 60 KB body fills one datagram; serialising it would recurse 10,000 levels deep.
TEST(DescribeReply, DeepBodyIsPassedOnUnchangedOnASmallStack)
{
    // 60000 / 6 gives 10,000 object levels at about six bytes each, matching the 60 KB in the
    // comment above. The arrays need two bytes a level, so 30,000 of them also fill about 60 KB.
    const std::string deepObject = nestedObjects(60000 / 6);
    const std::string deepArray = nestedArrays(30000);
    const std::string shallow = nestedObjects(MAX_JSON_NESTING);
    std::string deepObjectDescription, deepArrayDescription, shallowDescription;
    // All three calls run inside smallstack::run. The two deep bodies must come back byte for
    // byte, with no "ip" added, while the body at the limit is parsed and described.
    smallstack::run([&] {
        deepObjectDescription = describeReply(deepObject, "10.77.128.1");
        deepArrayDescription = describeReply(deepArray, "10.77.128.1");
        shallowDescription = describeReply(shallow, "10.77.128.1");
    });
    EXPECT_EQ(deepObjectDescription, deepObject);
    EXPECT_EQ(deepArrayDescription, deepArray);
    const nlohmann::json described = parseShallowJson(shallowDescription);
    ASSERT_TRUE(described.is_object()) << shallowDescription.substr(0, 80);
    EXPECT_EQ(described["ip"], "10.77.128.1");
    // The body's outermost object is the described one, so its "a" member holds one level fewer.
    EXPECT_EQ(described["a"].dump(), nestedObjects(MAX_JSON_NESTING - 1));
}

// The deepest bodies that fit in 1,000 bytes are described like any other.
struct SmallBodyCase {
    const char* name;
    std::string body;
    std::string description;  // from 10.77.128.1
};

// gtest prints parameters through PrintTo. This shows a case's name and size instead of a body up
// to 1,000 bytes of brackets.
void PrintTo(const SmallBodyCase& c, std::ostream* os)
{
    *os << c.name << " (" << c.body.size() << " bytes)";
}

class SmallBodyTest : public testing::TestWithParam<SmallBodyCase> {};

TEST_P(SmallBodyTest, IsNeverRefusedForDepthOnASmallStack)
{
    // Each case's body must fit in 1,000 bytes: 500 arrays take 1000, 166 objects at six bytes
    // take 996, and the object around 497 arrays takes 5 + 994 + 1 = 1000.
    ASSERT_LE(GetParam().body.size(), 1000u);
    std::string description;
    smallstack::run([&] { description = describeReply(GetParam().body, "10.77.128.1"); });
    EXPECT_EQ(description, GetParam().description);
    EXPECT_FALSE(parseShallowJson(description).is_discarded());
}

// An object's description is its text with "ip" added after its last member.
std::string withIp(const std::string& object)
{
    return object.substr(0, object.size() - 1) + R"(,"ip":"10.77.128.1"})";
}

const std::string ARRAYS_IN_AN_OBJECT = R"({"a":)" + nestedArrays(497) + "}";

// A bare array is not an object, so its description is the body unchanged. Each object case gets
// "ip" appended at its outermost level.
INSTANTIATE_TEST_SUITE_P(
    Nesting, SmallBodyTest,
    testing::Values(SmallBodyCase{"ArraysOnly", nestedArrays(500), nestedArrays(500)},
                    SmallBodyCase{"ArraysInAnObject", ARRAYS_IN_AN_OBJECT, withIp(ARRAYS_IN_AN_OBJECT)},
                    SmallBodyCase{"Objects", nestedObjects(166), withIp(nestedObjects(166))},
                    SmallBodyCase{"ObjectsOneHundredThirtyDeep", nestedObjects(130), withIp(nestedObjects(130))}),
    [](const testing::TestParamInfo<SmallBodyCase>& info) { return info.param.name; });

}  // namespace
