// The texts a search has delivered: each new one once, a repeat never, whatever
// its length and however many came before it.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "distincttexts.h"

namespace {

TEST(DistinctTexts, TellsARepeatFromANewText)
{
    struct Step {
        std::string text;
        bool isNew;
    };
    const std::vector<Step> steps = {{"{\"ip\":\"10.0.0.1\"}", true},
                                     {"{\"ip\":\"10.0.0.2\"}", true},
                                     {"{\"ip\":\"10.0.0.1\"}", false},
                                     {"", true},
                                     {"", false},
                                     {std::string("a\0b", 3), true},
                                     {"a", true},
                                     {std::string("a\0b", 3), false}};
    DistinctTexts seen;
    for (const Step& step : steps) {
        EXPECT_EQ(seen.insert(step.text), step.isNew) << step.text;
    }
    EXPECT_EQ(seen.size(), 5u);
}

// Enough texts, of lengths from none to beyond a block, that the table grows
// many times and the texts fill many blocks: every text kept must still read
// the same when it comes again.
std::vector<std::string> manyTexts()
{
    std::vector<std::string> texts;
    for (std::size_t n = 0; n < 20000; ++n) {
        const std::size_t length = n % 97 == 0 ? 70000 + n : n % 600;
        std::string text(length, char('a' + n % 26));
        text += std::to_string(n);
        texts.push_back(std::move(text));
    }
    return texts;
}

TEST(DistinctTexts, KeepsEveryTextThroughGrowth)
{
    const std::vector<std::string> texts = manyTexts();
    DistinctTexts seen;
    for (const std::string& text : texts) {
        ASSERT_TRUE(seen.insert(text)) << text.size();
    }
    for (const std::string& text : texts) {
        ASSERT_FALSE(seen.insert(text)) << text.size();
    }
    EXPECT_EQ(seen.size(), texts.size());
    EXPECT_TRUE(seen.insert("new"));
}

// An ended set's blocks and tables are used again by the next ones: each of
// them still sees every text as new once, and keeps it intact.
TEST(DistinctTexts, AnEndedSetLeavesNothingSeenToTheNext)
{
    const std::vector<std::string> texts = manyTexts();
    for (int set = 0; set < 3; ++set) {
        DistinctTexts seen;
        for (std::size_t n = set; n < texts.size(); ++n) {
            ASSERT_TRUE(seen.insert(texts[n])) << "set " << set << ", text " << n;
        }
        for (std::size_t n = set; n < texts.size(); ++n) {
            ASSERT_FALSE(seen.insert(texts[n])) << "set " << set << ", text " << n;
        }
    }
}

}  // namespace
