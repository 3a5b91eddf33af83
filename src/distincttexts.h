#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// The texts a search has delivered, to tell a repeated reply from a new one.
// A search may take thousands of replies in a burst, so this is built for
// that: the texts are appended to large blocks (no heap block per text), and a
// flat table of their hashes finds a text with one or two memory reads; texts
// are compared only when their hashes are equal. A burst's large blocks and
// tables are kept for the next search when this one ends. Not thread-safe.
class DistinctTexts {
public:
    DistinctTexts();
    ~DistinctTexts();
    DistinctTexts(const DistinctTexts&) = delete;
    DistinctTexts& operator=(const DistinctTexts&) = delete;

    // True when text was not seen before; it is kept from then on.
    bool insert(std::string_view text);
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }

private:
    struct Slot {
        std::uint64_t hash = 0;
        const char* text = nullptr;  // null: the slot is free
        std::size_t length = 0;
    };
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };
    class Spare;  // what ended searches left for the next ones

    const char* keep(std::string_view text);
    void grow();
    static void place(std::vector<Slot>& slots, const Slot& slot);

    const std::shared_ptr<Spare> m_spare;
    std::vector<Slot> m_slots;
    std::size_t m_size = 0;
    std::vector<Block> m_blocks;
    char* m_free = nullptr;  // where the current block's unused bytes begin
    std::size_t m_freeBytes = 0;
};
