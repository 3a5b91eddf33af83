#include "distincttexts.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace {

constexpr std::size_t FIRST_SLOTS = 16;
// Blocks for the texts double from the first size to the last: a search with
// a few replies keeps little, a burst takes a block now and then.
constexpr std::size_t FIRST_BLOCK_BYTES = 1024;
constexpr std::size_t LAST_BLOCK_BYTES = 64 * 1024;
// Where the empty text is kept: it needs no block.
constexpr char EMPTY_TEXT[] = "";
// What an ended search leaves for the next: at most this many full blocks
// (2 MiB), and a few tables of a burst's sizes, from 4,096 slots (80 KiB with
// their texts' records) to those of a burst of 16,384 texts (640 KiB): under
// 5 MiB in all. Only a search that grows its table to a kept size takes one.
constexpr std::size_t SPARE_BLOCKS = 32;
constexpr std::size_t SPARE_TABLE_SLOTS_MIN = 4096;
constexpr std::size_t SPARE_TABLE_SLOTS_MAX = 32768;
constexpr std::size_t SPARE_TABLES = 4;

}  // namespace

// Freed, a burst's blocks and large tables would go back to the system when its
// search ends (glibc trims the top of a heap and maps large blocks apart), and
// the next burst's deliverer would fault them in again, page by page: about
// 500 page faults for 5,000 replies. So they wait here for the next burst.
// Every DistinctTexts holds this, so it outlives the library's statics for a
// search that ends after them.
class DistinctTexts::Spare {
public:
    static std::shared_ptr<Spare> shared()
    {
        static const std::shared_ptr<Spare> spare = std::make_shared<Spare>();
        return spare;
    }

    std::unique_ptr<char[]> takeBlock()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_blocks.empty()) {
            return nullptr;
        }
        std::unique_ptr<char[]> block = std::move(m_blocks.back());
        m_blocks.pop_back();
        return block;
    }

    void leaveBlocks(std::vector<Block>& blocks)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Block& block : blocks) {
            if (block.size == LAST_BLOCK_BYTES && m_blocks.size() < SPARE_BLOCKS) {
                m_blocks.push_back(std::move(block.bytes));
            }
        }
    }

    // An empty table of at least slotCount slots, and of at most mostBytes:
    // for a table of a kept size, the largest spare one that fits, so that a
    // burst like the last does not grow its table step by step (each step
    // rehashes what is there; the late ones take the deliverer hundreds of
    // microseconds); else a new one of slotCount. A spare table is cleared
    // here, by the burst that needs it: a small search neither takes one nor
    // clears one, and neither does whoever lets a set go.
    Table takeTable(std::size_t slotCount, std::size_t mostBytes)
    {
        if (slotCount >= SPARE_TABLE_SLOTS_MIN) {
            if (std::optional<Table> table = takeLargest(slotCount, mostBytes)) {
                std::fill(table->slots.begin(), table->slots.end(), Slot{});
                table->texts.clear();
                return std::move(*table);
            }
        }
        Table table{std::vector<Slot>(slotCount), {}};
        table.texts.reserve(slotCount / 2);
        return table;
    }

    // Kept as it is: leaving costs a move.
    void leaveTable(Table&& table)
    {
        const std::size_t slotCount = table.slots.size();
        if (slotCount < SPARE_TABLE_SLOTS_MIN || slotCount > SPARE_TABLE_SLOTS_MAX) {
            return;
        }
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tables.size() < SPARE_TABLES) {
            m_tables.push_back(std::move(table));
        }
    }

private:
    std::optional<Table> takeLargest(std::size_t slotCount, std::size_t mostBytes)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto largest = m_tables.end();
        for (auto table = m_tables.begin(); table != m_tables.end(); ++table) {
            const std::size_t slots = table->slots.size();
            if (slots >= slotCount && tableBytes(slots) <= mostBytes &&
                (largest == m_tables.end() || slots > largest->slots.size())) {
                largest = table;
            }
        }
        if (largest == m_tables.end()) {
            return std::nullopt;
        }
        Table table = std::move(*largest);
        m_tables.erase(largest);
        return table;
    }

    std::mutex m_mutex;  // guards everything below
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::vector<Table> m_tables;
};

DistinctTexts::DistinctTexts(std::size_t maxBytes) : m_spare(Spare::shared()), m_maxBytes(maxBytes) {}

DistinctTexts::~DistinctTexts()
{
    m_spare->leaveBlocks(m_blocks);
    m_spare->leaveTable(std::move(m_table));
}

std::size_t DistinctTexts::bytes() const
{
    return m_blockBytes + tableBytes(m_table.slots.size()) + m_heldElsewhere;
}

bool DistinctTexts::insert(std::string_view text)
{
    const std::uint64_t hash = std::hash<std::string_view>()(text);
    const auto hashHigh = std::uint32_t(hash >> 32);
    std::size_t freeSlot = 0;
    if (!m_table.slots.empty()) {
        const std::size_t mask = m_table.slots.size() - 1;
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const Slot& slot = m_table.slots[i];
            if (slot.text == 0) {
                freeSlot = i;
                break;
            }
            if (slot.hashHigh == hashHigh) {
                const Text& kept = m_table.texts[slot.text - 1];
                if (kept.hash == hash && std::string_view(kept.bytes, kept.length) == text) {
                    return false;
                }
            }
        }
    }
    if (bytes() + growthFor(text.size()) > m_maxBytes) {
        ++m_dropped;
        return false;
    }
    const char* kept = keep(text);
    const bool grows = tableFull();
    if (grows) {
        grow();
    }
    m_table.texts.push_back(Text{kept, text.size(), hash});
    const auto number = std::uint32_t(m_table.texts.size());
    if (grows) {
        place(m_table.slots, hash, number);
    } else {
        m_table.slots[freeSlot] = Slot{hashHigh, number};
    }
    return true;
}

std::size_t DistinctTexts::growthFor(std::size_t length) const
{
    std::size_t growth = length > m_freeBytes ? nextBlockBytes(length) : 0;
    if (tableFull()) {
        const std::size_t slotCount = m_table.slots.size();
        growth += tableBytes(slotCount == 0 ? FIRST_SLOTS : 2 * slotCount) - tableBytes(slotCount);
    }
    return growth;
}

std::size_t DistinctTexts::nextBlockBytes(std::size_t length) const
{
    const std::size_t doubled = FIRST_BLOCK_BYTES << std::min<std::size_t>(m_blocks.size(), 6);
    return std::max(length, std::min(doubled, LAST_BLOCK_BYTES));
}

const char* DistinctTexts::keep(std::string_view text)
{
    if (text.empty()) {
        return EMPTY_TEXT;
    }
    if (text.size() > m_freeBytes) {
        const std::size_t size = nextBlockBytes(text.size());
        std::unique_ptr<char[]> bytes = size == LAST_BLOCK_BYTES ? m_spare->takeBlock() : nullptr;
        if (!bytes) {
            bytes.reset(new char[size]);  // not zeroed
        }
        m_free = bytes.get();
        m_freeBytes = size;
        m_blockBytes += size;
        m_blocks.push_back(Block{std::move(bytes), size});
    }
    char* kept = static_cast<char*>(std::memcpy(m_free, text.data(), text.size()));
    m_free += text.size();
    m_freeBytes -= text.size();
    return kept;
}

void DistinctTexts::grow()
{
    const std::size_t slotCount = m_table.slots.size();
    const std::size_t others = bytes() - tableBytes(slotCount);
    const std::size_t room = m_maxBytes > others ? m_maxBytes - others : 0;
    Table grown = m_spare->takeTable(slotCount == 0 ? FIRST_SLOTS : 2 * slotCount, room);
    for (const Text& text : m_table.texts) {
        grown.texts.push_back(text);
        place(grown.slots, text.hash, std::uint32_t(grown.texts.size()));
    }
    m_spare->leaveTable(std::exchange(m_table, std::move(grown)));
}

std::size_t DistinctTexts::tableBytes(std::size_t slotCount)
{
    return slotCount * sizeof(Slot) + slotCount / 2 * sizeof(Text);
}

void DistinctTexts::place(std::vector<Slot>& slots, std::uint64_t hash, std::uint32_t text)
{
    const std::size_t mask = slots.size() - 1;
    std::size_t i = hash & mask;
    while (slots[i].text != 0) {
        i = (i + 1) & mask;
    }
    slots[i] = Slot{std::uint32_t(hash >> 32), text};
}
