#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

// The most memory one search keeps for the distinct descriptions it delivered:
// its set of texts (below) and what it builds from them (the blocking search's
// result array). Replies with a new description beyond it are dropped and
// counted. A real device's description takes a few hundred bytes, so this holds
// the descriptions of about 100,000 devices; a hostile sender's flood of large
// distinct replies stops here.
constexpr std::size_t MAX_SEARCH_MEMORY_BYTES = 64 * 1024 * 1024;

// The texts a search has delivered, to tell a repeated reply from a new one.
// A search may take thousands of replies in a burst, so this is built for
// that: the texts are appended to large blocks (no heap block per text), and a
// flat table of 8-byte slots finds a text with one memory read (a burst of
// 5,000 texts takes 128 KiB of slots, which a deliverer mostly reads from
// memory it has not touched yet, so the fewer lines the better); a text is
// read only when its hash matches. A burst's large blocks and tables
// are kept for the next burst when this search ends; a small search never
// touches them. Not thread-safe.
class DistinctTexts {
public:
    // maxBytes bounds what the set holds (blocks, table, records) together with
    // what its owner counts through holdAlso.
    explicit DistinctTexts(std::size_t maxBytes = MAX_SEARCH_MEMORY_BYTES);
    ~DistinctTexts();
    DistinctTexts(const DistinctTexts&) = delete;
    DistinctTexts& operator=(const DistinctTexts&) = delete;

    // True when text was not seen before; it is kept from then on. False for a
    // repeat, and for a new text that keeping would take beyond the bound: that
    // one is dropped (counted, not kept).
    bool insert(std::string_view text);
    std::size_t size() const { return m_table.texts.size(); }
    bool empty() const { return m_table.texts.empty(); }
    // New texts dropped at the bound so far.
    std::size_t dropped() const { return m_dropped; }
    // Memory the owner keeps for a text beyond the set's copy: counted against the bound.
    void holdAlso(std::size_t bytes) { m_heldElsewhere += bytes; }
    // What the set holds, with what holdAlso counted.
    std::size_t bytes() const;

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

    // The memory inserting a new text of this length adds.
    std::size_t growthFor(std::size_t length) const;
    std::size_t nextBlockBytes(std::size_t length) const;
    bool tableFull() const { return 2 * (size() + 1) > m_table.slots.size(); }
    const char* keep(std::string_view text);
    void grow();
    static std::size_t tableBytes(std::size_t slotCount);
    static void place(std::vector<Slot>& slots, std::uint64_t hash, std::uint32_t text);

    const std::shared_ptr<Spare> m_spare;
    const std::size_t m_maxBytes;
    Table m_table;
    std::vector<Block> m_blocks;
    std::size_t m_blockBytes = 0;  // of all the blocks
    char* m_free = nullptr;        // where the current block's unused bytes begin
    std::size_t m_freeBytes = 0;
    std::size_t m_heldElsewhere = 0;
    std::size_t m_dropped = 0;
};
