#include "distincttexts.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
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
// 5 MiB in all.
constexpr std::size_t SPARE_BLOCKS = 32;
constexpr std::size_t SPARE_TABLE_SLOTS_MIN = 4096;
constexpr std::size_t SPARE_TABLE_SLOTS_MAX = 32768;
constexpr std::size_t SPARE_TABLES = 4;

}  // namespace

// Freed, a burst's blocks and large tables would go back to the system when its
// search ends (glibc trims the top of a heap and maps large blocks apart), and
// the next burst's deliverer would fault them in again, page by page: about
// 500 page faults for 5,000 replies. So they wait here for the next search.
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

    // An empty table of at least slotCount slots: the largest spare one, so
    // that a burst like the last does not grow its table step by step (each
    // step rehashes what is there; the late ones take the deliverer hundreds
    // of microseconds), else a new one of slotCount.
    Table takeTable(std::size_t slotCount)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            const auto largest = std::max_element(m_tables.begin(), m_tables.end(), [](const Table& a, const Table& b) {
                return a.slots.size() < b.slots.size();
            });
            if (largest != m_tables.end() && largest->slots.size() >= slotCount) {
                Table table = std::move(*largest);
                m_tables.erase(largest);
                return table;
            }
        }
        Table table{std::vector<Slot>(slotCount), {}};
        table.texts.reserve(slotCount / 2);
        return table;
    }

    // Emptied here, on the way out, so that taking one costs nothing.
    void leaveTable(Table&& table)
    {
        const std::size_t slotCount = table.slots.size();
        if (slotCount < SPARE_TABLE_SLOTS_MIN || slotCount > SPARE_TABLE_SLOTS_MAX || !roomForTable()) {
            return;
        }
        std::fill(table.slots.begin(), table.slots.end(), Slot{});
        table.texts.clear();
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_tables.size() < SPARE_TABLES) {
            m_tables.push_back(std::move(table));
        }
    }

private:
    bool roomForTable()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_tables.size() < SPARE_TABLES;
    }

    std::mutex m_mutex;  // guards everything below
    std::vector<std::unique_ptr<char[]>> m_blocks;
    std::vector<Table> m_tables;
};

DistinctTexts::DistinctTexts() : m_spare(Spare::shared()) {}

DistinctTexts::~DistinctTexts()
{
    m_spare->leaveBlocks(m_blocks);
    m_spare->leaveTable(std::move(m_table));
}

bool DistinctTexts::insert(std::string_view text)
{
    if (2 * (size() + 1) > m_table.slots.size()) {
        grow();
    }
    const std::uint64_t hash = std::hash<std::string_view>()(text);
    const auto hashHigh = std::uint32_t(hash >> 32);
    const std::size_t mask = m_table.slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = m_table.slots[i];
        if (slot.text == 0) {
            m_table.texts.push_back(Text{keep(text), text.size(), hash});
            slot = Slot{hashHigh, std::uint32_t(m_table.texts.size())};
            return true;
        }
        if (slot.hashHigh == hashHigh) {
            const Text& kept = m_table.texts[slot.text - 1];
            if (kept.hash == hash && std::string_view(kept.bytes, kept.length) == text) {
                return false;
            }
        }
    }
}

const char* DistinctTexts::keep(std::string_view text)
{
    if (text.empty()) {
        return EMPTY_TEXT;
    }
    if (text.size() > m_freeBytes) {
        const std::size_t doubled = FIRST_BLOCK_BYTES << std::min<std::size_t>(m_blocks.size(), 6);
        const std::size_t size = std::max(text.size(), std::min(doubled, LAST_BLOCK_BYTES));
        std::unique_ptr<char[]> bytes = size == LAST_BLOCK_BYTES ? m_spare->takeBlock() : nullptr;
        if (!bytes) {
            bytes.reset(new char[size]);  // not zeroed
        }
        m_free = bytes.get();
        m_freeBytes = size;
        m_blocks.push_back(Block{std::move(bytes), size});
    }
    char* kept = static_cast<char*>(std::memcpy(m_free, text.data(), text.size()));
    m_free += text.size();
    m_freeBytes -= text.size();
    return kept;
}

void DistinctTexts::grow()
{
    Table grown = m_spare->takeTable(m_table.slots.empty() ? FIRST_SLOTS : 2 * m_table.slots.size());
    for (const Text& text : m_table.texts) {
        grown.texts.push_back(text);
        place(grown.slots, text.hash, std::uint32_t(grown.texts.size()));
    }
    m_spare->leaveTable(std::exchange(m_table, std::move(grown)));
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
