#include "replymemory.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>

namespace {

// More than the receive threads of any transport: a few per endpoint.
constexpr std::size_t MEMORIES = 64;

thread_local ReplyMemory* ownMemory = nullptr;

}  // namespace

// The memories, never destroyed: a reply may be let go after the library's
// statics are gone (by a callback thread left running at the process's end),
// and its memory must still find its way. What waits in their lists when the
// library is unloaded or the process ends is freed then.
class ReplyMemoryPool {
public:
    using Memories = std::array<ReplyMemory, MEMORIES>;

    static Memories& memories()
    {
        alignas(Memories) static unsigned char storage[sizeof(Memories)];
        static Memories* const memories = new (storage) Memories();
        static const Reaper reaper{*memories};
        return *memories;
    }

private:
    struct Reaper {
        Memories& memories;
        ~Reaper()
        {
            for (ReplyMemory& memory : memories) {
                memory.reclaim();
            }
        }
    };
};

ReplyMemory::Owner::Owner() : m_memory(adopt())
{
    ownMemory = m_memory;
}

ReplyMemory::Owner::~Owner()
{
    ownMemory = nullptr;
    if (m_memory) {
        m_memory->m_building.store(false);
        m_memory->reclaim();
        m_memory->m_owned.store(false, std::memory_order_release);
    }
}

ReplyMemory* ReplyMemory::adopt()
{
    for (ReplyMemory& memory : ReplyMemoryPool::memories()) {
        bool owned = false;
        if (memory.m_owned.compare_exchange_strong(owned, true, std::memory_order_acquire)) {
            memory.reclaim();  // what came back as the last owner left
            return &memory;
        }
    }
    return nullptr;
}

std::pmr::memory_resource* ReplyMemory::forBuilding()
{
    ReplyMemory* memory = ownMemory;
    if (!memory) {
        return std::pmr::new_delete_resource();
    }
    memory->m_building.store(true);
    memory->reclaim();
    return memory;
}

void ReplyMemory::waiting()
{
    if (ReplyMemory* memory = ownMemory) {
        // Freed before the others free for themselves, so the two do not meet
        // at the heap's lock. A block given back meanwhile waits for the next batch.
        memory->reclaim();
        memory->m_building.store(false);
    }
}

void* ReplyMemory::do_allocate(std::size_t bytes, std::size_t alignment)
{
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        return std::pmr::new_delete_resource()->allocate(bytes, alignment);
    }
    return ::operator new(std::max(bytes, sizeof(void*)));  // room for the list's link
}

void ReplyMemory::do_deallocate(void* block, std::size_t bytes, std::size_t alignment)
{
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
        return;
    }
    if (ownMemory == this || !m_building.load()) {
        ::operator delete(block);
        return;
    }
    void* head = m_returned.load(std::memory_order_relaxed);
    do {
        std::memcpy(block, &head, sizeof(head));
    } while (!m_returned.compare_exchange_weak(head, block, std::memory_order_release, std::memory_order_relaxed));
}

void ReplyMemory::reclaim()
{
    void* block = m_returned.exchange(nullptr, std::memory_order_acquire);
    while (block) {
        void* next = nullptr;
        std::memcpy(&next, block, sizeof(next));
        ::operator delete(block);
        block = next;
    }
}
