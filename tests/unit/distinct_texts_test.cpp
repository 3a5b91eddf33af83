// The texts a search has delivered: each new one once, a repeat never, whatever
// its length and however many came before it.
#include <gtest/gtest.h>

#include <algorithm>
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

void burstOf(std::size_t count)
{
    DistinctTexts burst;
    for (std::size_t n = 0; n < count; ++n) {
        burst.insert("{\"ip\":\"10.77." + std::to_string(n / 250) + "." + std::to_string(n % 250) + "\"}");
    }
}

// A small search after a burst holds what it would before any: the burst's
// table waits for the next burst, not for every search (taking it, a
// one-device search had to clear 256 KiB).
TEST(DistinctTexts, ASmallSetAfterABurstHoldsLittle)
{
    burstOf(10000);
    DistinctTexts seen;
    ASSERT_TRUE(seen.insert("{\"ip\":\"10.0.0.1\"}"));
    EXPECT_LE(seen.bytes(), 4096u);
}

// A bounded set keeps new texts while they fit, drops and counts the rest,
// still tells a kept text's repeat, and never holds more than its bound, also
// when a burst left tables larger than the bound behind.
TEST(DistinctTexts, KeepsTextsUpToItsBoundAndCountsTheRest)
{
    struct Case {
        std::size_t bound;
        std::size_t length;
        std::size_t count;
        std::size_t heldElsewhere;  // by the owner, for each text kept
    };
    const std::vector<Case> cases = {{64 * 1024, 1000, 200, 0}, {64 * 1024, 1000, 200, 1000},
                                     {256 * 1024, 8, 40000, 0}, {1024 * 1024, 70000, 40, 0},
                                     {2048, 0, 300, 0},         {200 * 1024, 20, 20000, 30}};
    burstOf(20000);
    for (const Case& c : cases) {
        const std::string label = "bound " + std::to_string(c.bound) + ", length " + std::to_string(c.length);
        std::vector<std::string> texts;
        for (std::size_t n = 0; n < c.count; ++n) {
            texts.push_back(std::to_string(n) + std::string(c.length, 'x'));
        }
        DistinctTexts seen(c.bound);
        std::vector<bool> kept;
        for (const std::string& text : texts) {
            kept.push_back(seen.insert(text));
            if (kept.back()) {
                seen.holdAlso(c.heldElsewhere);
            }
            ASSERT_LE(seen.bytes(), c.bound + c.heldElsewhere) << label;
        }
        const std::size_t keptCount = std::size_t(std::count(kept.begin(), kept.end(), true));
        EXPECT_GT(keptCount, 0u) << label;
        EXPECT_EQ(seen.size(), keptCount) << label;
        EXPECT_EQ(seen.dropped(), c.count - keptCount) << label;
        EXPECT_GT(seen.dropped(), 0u) << label;
        for (std::size_t n = 0; n < texts.size(); ++n) {
            EXPECT_FALSE(seen.insert(texts[n])) << label << ", text " << n;
        }
        // The texts dropped before are dropped again, the kept ones are repeats.
        EXPECT_EQ(seen.dropped(), 2 * (c.count - keptCount)) << label;
    }
}

// What the owner holds counts: once it fills the bound, nothing new is kept.
TEST(DistinctTexts, WhatTheOwnerHoldsCountsAgainstTheBound)
{
    DistinctTexts seen(64 * 1024);
    ASSERT_TRUE(seen.insert("a"));
    seen.holdAlso(64 * 1024);
    EXPECT_FALSE(seen.insert("b"));
    EXPECT_FALSE(seen.insert("a"));
    EXPECT_EQ(seen.dropped(), 1u);
}

}  // namespace
