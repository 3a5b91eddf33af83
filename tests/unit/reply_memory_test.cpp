// A receive thread's replies: their memory is freed by the thread that built
// them while it is building more, and at once by whoever lets them go while it
// waits or after it has ended. Counted with this program's own operator delete,
// which notes the thread each block is freed on.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <memory_resource>
#include <new>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "reply.h"
#include "replymemory.h"

namespace {

thread_local std::size_t freesOnThisThread = 0;

}  // namespace

void* operator new(std::size_t bytes)
{
    if (void* block = std::malloc(bytes ? bytes : 1)) {
        return block;
    }
    throw std::bad_alloc();
}

namespace {

void freeCounted(void* block)
{
    if (block) {
        ++freesOnThisThread;
    }
    std::free(block);
}

}  // namespace

void operator delete(void* block) noexcept
{
    freeCounted(block);
}

void operator delete(void* block, std::size_t) noexcept
{
    freeCounted(block);
}

namespace {

constexpr std::size_t REPLIES = 50;
// Longer than a string keeps in place: each reply takes two blocks, its own and its body's.
const std::string BODY = R"({"name":"a device with a long enough name"})";

std::vector<SharedReply> buildReplies(std::pmr::memory_resource* memory)
{
    std::vector<SharedReply> replies;
    for (std::size_t n = 0; n < REPLIES; ++n) {
        replies.push_back(std::allocate_shared<Reply>(std::pmr::polymorphic_allocator<Reply>(memory), BODY,
                                                      "10.0.0." + std::to_string(n + 1), memory));
    }
    return replies;
}

std::size_t freesWhile(const std::function<void()>& work)
{
    const std::size_t before = freesOnThisThread;
    work();
    return freesOnThisThread - before;
}

struct Case {
    const char* name;
    // What the owner does after building and before the replies are let go.
    std::function<void()> afterBuilding;
    bool ownerEndsFirst;
    // Frees of the replies' blocks on the thread that lets them go, and on the
    // owner at its next batch.
    std::size_t freedByWhoeverLetsGo;
    std::size_t freedByOwnerLater;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << c.name;
}

class ReplyMemoryCase : public testing::TestWithParam<Case> {};

TEST_P(ReplyMemoryCase, FreesEachBlockOnceWhereItShould)
{
    const Case& c = GetParam();
    std::vector<SharedReply> replies;
    std::size_t freedLater = 0;
    std::promise<void> built;
    std::promise<void> letGo;
    std::thread owner([&] {
        auto memory = std::make_unique<ReplyMemory::Owner>();
        replies = buildReplies(ReplyMemory::forBuilding());
        c.afterBuilding();
        if (c.ownerEndsFirst) {
            memory.reset();
        }
        built.set_value();
        letGo.get_future().wait();
        if (memory) {
            freedLater = freesWhile([] { ReplyMemory::forBuilding(); });
        }
    });
    built.get_future().wait();
    const std::size_t freedHere = freesWhile([&] { replies.clear(); });
    letGo.set_value();
    owner.join();
    EXPECT_EQ(freedHere, c.freedByWhoeverLetsGo);
    EXPECT_EQ(freedLater, c.freedByOwnerLater);
}

INSTANTIATE_TEST_SUITE_P(ReplyMemory, ReplyMemoryCase,
                         testing::Values(Case{"OwnerStillBuilding", [] {}, false, 0, 2 * REPLIES},
                                         Case{"OwnerWaitingForDatagrams", [] { ReplyMemory::waiting(); }, false,
                                              2 * REPLIES, 0},
                                         Case{"OwnerEnded", [] {}, true, 2 * REPLIES, 0}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(ReplyMemory, ARepliesLetGoOnItsOwnThreadIsFreedAtOnce)
{
    std::thread([] {
        const ReplyMemory::Owner memory;
        std::vector<SharedReply> replies = buildReplies(ReplyMemory::forBuilding());
        EXPECT_EQ(freesWhile([&] { replies.clear(); }), 2 * REPLIES);
    }).join();
}

// Only receive threads hold a memory of their own; one beyond the pool's size
// builds from the heap like any other thread, and its replies are as good.
TEST(ReplyMemory, ThreadsWithoutOneBuildFromTheHeap)
{
    EXPECT_EQ(ReplyMemory::forBuilding(), std::pmr::new_delete_resource());
    constexpr std::size_t OWNERS = 100;
    std::vector<std::thread> owners;
    std::vector<std::pmr::memory_resource*> memories(OWNERS);
    std::vector<SharedReply> replies(OWNERS);
    std::promise<void> allBuilt;
    std::shared_future<void> release = allBuilt.get_future().share();
    std::vector<std::promise<void>> built(OWNERS);
    for (std::size_t n = 0; n < OWNERS; ++n) {
        owners.emplace_back([&, n] {
            const ReplyMemory::Owner memory;
            memories[n] = ReplyMemory::forBuilding();
            replies[n] = buildReplies(memories[n]).front();
            built[n].set_value();
            release.wait();
        });
    }
    for (std::promise<void>& owner : built) {
        owner.get_future().wait();
    }
    std::size_t fromTheHeap = 0;
    for (std::size_t n = 0; n < OWNERS; ++n) {
        fromTheHeap += memories[n] == std::pmr::new_delete_resource() ? 1 : 0;
        EXPECT_EQ(replies[n]->description(), R"({"ip":"10.0.0.1","name":"a device with a long enough name"})");
    }
    EXPECT_GT(fromTheHeap, 0u);
    EXPECT_LT(fromTheHeap, OWNERS);
    allBuilt.set_value();
    for (std::thread& owner : owners) {
        owner.join();
    }
}

}  // namespace
