#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// The texts a search has delivered, to tell a repeated reply from a new one.
// A search may take thousands of replies in a burst, so this is built for
// that: the texts are appended to large blocks (no heap block per text), and a
// flat table of 8-byte slots finds a text with one memory read (a burst of
// 5,000 texts takes 128 KiB of slots, which a deliverer mostly reads from
// memory it has not touched yet, so the fewer lines the better); a text is
// read only when its hash matches. A burst's large blocks and tables
// are kept for the next search when this one ends. Not thread-safe.
class DistinctTexts {
public:
    DistinctTexts();
    ~DistinctTexts();
    DistinctTexts(const DistinctTexts&) = delete;
    DistinctTexts& operator=(const DistinctTexts&) = delete;

    // True when text was not seen before; it is kept from then on.
    bool insert(std::string_view text);
    std::size_t size() const { return m_table.texts.size(); }
    bool empty() const { return m_table.texts.empty(); }

private:
    struct Slot {
        std::uint32_t hashHigh = 0;  // the upper half of the text's hash
        std::uint32_t text = 0;      // the text's number plus one; 0: the slot is free
    };
    struct Text {
        const char* bytes;
        std::size_t length;
        std::uint64_t hash;
    };
    // The slots, and the texts in the order they came, with room for as many
    // as the slots may hold.
    struct Table {
        std::vector<Slot> slots;
        std::vector<Text> texts;
    };
    struct Block {
        std::unique_ptr<char[]> bytes;
        std::size_t size;
    };
    class Spare;  // what ended searches left for the next ones

    const char* keep(std::string_view text);
    void grow();
    static void place(std::vector<Slot>& slots, std::uint64_t hash, std::uint32_t text);

    const std::shared_ptr<Spare> m_spare;
    Table m_table;
    std::vector<Block> m_blocks;
    char* m_free = nullptr;  // where the current block's unused bytes begin
    std::size_t m_freeBytes = 0;
};
