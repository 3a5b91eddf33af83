#pragma once

#include <atomic>
#include <memory_resource>

// Memory for the replies a receive thread builds, given back to that thread.
// Another thread delivers and lets go of each reply; freed there, a reply's
// memory would go to the receiving thread's heap under that heap's lock, one
// lock per reply taken against the receive thread's own allocations, and each
// collision puts a thread to sleep. So while the receiving thread is building
// replies, what others let go waits in a list that it frees in one go with its
// next batch; while it waits for datagrams, they free it themselves, so at
// most the few given back as it turned to wait stay for its next datagram.
class ReplyMemory : public std::pmr::memory_resource {
public:
    // Held by a receive thread for its life: the replies it builds take their
    // memory from a ReplyMemory of its own, as long as one is free (else from
    // the heap, as any other thread's).
    class Owner {
    public:
        Owner();
        ~Owner();
        Owner(const Owner&) = delete;
        Owner& operator=(const Owner&) = delete;

    private:
        ReplyMemory* m_memory;
    };

    // For the calling thread's replies, as it begins building a batch of them:
    // its own memory, with what others gave back freed first.
    static std::pmr::memory_resource* forBuilding();
    // The calling thread is about to wait for datagrams.
    static void waiting();

private:
    void* do_allocate(std::size_t bytes, std::size_t alignment) override;
    void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override;
    bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }

    static ReplyMemory* adopt();
    // Frees what others gave back.
    void reclaim();

    std::atomic<void*> m_returned{nullptr};  // a list linked through the blocks' first bytes
    std::atomic<bool> m_owned{false};
    std::atomic<bool> m_building{false};  // the owner is building replies: give blocks back, do not free them
    friend class ReplyMemoryPool;
};
