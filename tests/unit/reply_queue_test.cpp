// The replies waiting for one search: taken in arrival order, a chunk at a time
// or all at once, and bounded in the memory they hold.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "reply.h"

namespace {

const std::string BODY(300, 'x');

SharedReply replyNumber(std::size_t n)
{
    return std::make_shared<const Reply>(BODY, "10.0." + std::to_string(n / 250) + "." + std::to_string(n % 250));
}

ReplyBatch replies(std::size_t first, std::size_t count)
{
    ReplyBatch made;
    for (std::size_t n = first; n < first + count; ++n) {
        made.push_back(replyNumber(n));
    }
    return made;
}

// What a batch holds against the queue's bound: its replies and its vector.
std::size_t held(const ReplyBatch& batch)
{
    std::size_t bytes = batch.capacity() * sizeof(SharedReply);
    for (const SharedReply& reply : batch) {
        bytes += reply->footprint();
    }
    return bytes;
}

void expectInOrder(const std::deque<SharedReply>& taken, std::size_t first)
{
    for (std::size_t i = 0; i < taken.size(); ++i) {
        ASSERT_EQ(taken[i]->ip(), replyNumber(first + i)->ip()) << "reply " << i;
    }
}

TEST(ReplyQueue, TakesAChunkThenAllTheRestInArrivalOrder)
{
    constexpr std::size_t COUNT = 1000;  // far more than a chunk's bytes
    ReplyQueue queue;
    ASSERT_TRUE(queue.push(replies(0, COUNT / 2)));
    ASSERT_TRUE(queue.push(replies(COUNT / 2, COUNT / 2)));
    ASSERT_EQ(queue.size(), COUNT);

    const std::deque<SharedReply> chunk = queue.takeChunk(SIZE_MAX);
    ASSERT_FALSE(chunk.empty());
    std::size_t bytes = 0;
    for (std::size_t i = 0; i + 1 < chunk.size(); ++i) {
        bytes += chunk[i]->footprint();
    }
    EXPECT_LT(bytes, DELIVERY_CHUNK_BYTES);  // the last one may pass it, none before
    EXPECT_LT(chunk.size(), COUNT);
    expectInOrder(chunk, 0);

    const std::deque<SharedReply> rest = queue.takeAll();
    EXPECT_EQ(rest.size(), COUNT - chunk.size());
    expectInOrder(rest, chunk.size());
    EXPECT_TRUE(queue.empty());
    EXPECT_EQ(queue.takeChunk(SIZE_MAX).size(), 0u);
}

TEST(ReplyQueue, DropsWhatWouldPassTheBoundUntilTaken)
{
    ReplyQueue queue;
    std::size_t n = 0;
    std::size_t bytes = 0;
    while (queue.push(replies(n, 1))) {
        bytes += held(replies(n, 1));
        ++n;
    }
    EXPECT_LE(bytes, MAX_QUEUED_REPLY_BYTES);
    EXPECT_GT(bytes + held(replies(n, 1)), MAX_QUEUED_REPLY_BYTES);
    EXPECT_FALSE(queue.push(replies(n, 3)));  // all dropped
    EXPECT_EQ(queue.size(), n);
    EXPECT_EQ(queue.dropped(), 4u);

    EXPECT_EQ(queue.takeAll().size(), n);
    EXPECT_TRUE(queue.push(replies(0, 1)));  // the bound counts what waits, not what passed
    EXPECT_EQ(queue.dropped(), 4u);
}

TEST(ReplyQueue, KeepsTheLaterRepliesOfABatchThatStillFit)
{
    ReplyQueue queue;
    const auto small = std::make_shared<const Reply>("{}", "10.1.0.1");
    ReplyBatch mixed = replies(0, 1);
    mixed.push_back(small);
    mixed.push_back(replyNumber(1));
    const std::size_t large = held(replies(0, 1));
    const std::size_t room = mixed.capacity() * sizeof(SharedReply) + small->footprint();
    std::size_t n = 0;
    std::size_t bytes = 0;
    while (bytes + 2 * large + room <= MAX_QUEUED_REPLY_BYTES) {
        bytes += large;
        ASSERT_TRUE(queue.push(replies(n++, 1)));
    }
    // One more, sized to leave room for the mixed batch's vector and its small reply, no more.
    const std::size_t overhead = held({std::make_shared<const Reply>(std::string(1000, 'y'), "10.1.0.2")}) - 1000;
    const std::size_t filler = MAX_QUEUED_REPLY_BYTES - bytes - room;
    ASSERT_TRUE(queue.push({std::make_shared<const Reply>(std::string(filler - overhead, 'y'), "10.1.0.2")}));

    ASSERT_TRUE(queue.push(std::move(mixed)));
    ASSERT_EQ(queue.size(), n + 2);
    EXPECT_EQ(queue.dropped(), 2u);  // both large ones

    const std::deque<SharedReply> taken = queue.takeAll();
    expectInOrder({taken.begin(), taken.begin() + long(n)}, 0);
    EXPECT_EQ(taken.back(), small);
    EXPECT_TRUE(queue.push(replies(0, 1)));
}

TEST(ReplyQueue, CountsEachBatchsVectorUntilItsLastReplyIsTaken)
{
    // Batches of one reply, each in a vector with room for a receive batch of
    // 64: the vectors alone would pass the bound long before the replies.
    ReplyQueue queue;
    std::size_t queued = 0;
    for (;; ++queued) {
        ReplyBatch batch;
        batch.reserve(64);
        batch.push_back(replyNumber(queued));
        if (!queue.push(std::move(batch))) {
            break;
        }
    }
    const std::size_t eachHeld = 64 * sizeof(SharedReply) + replyNumber(0)->footprint();
    EXPECT_EQ(queued, MAX_QUEUED_REPLY_BYTES / eachHeld);

    queue.takeChunk(1);
    ReplyBatch next;
    next.reserve(64);
    next.push_back(replyNumber(queued));
    EXPECT_TRUE(queue.push(std::move(next)));  // the first batch's vector went with its reply
}

}  // namespace
