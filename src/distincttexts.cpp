#include "distincttexts.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <utility>

namespace {

constexpr std::size_t FIRST_SLOTS = 16;
// Blocks for the texts double from the first size to the last: a search with
// a few replies keeps little, a burst takes a block now and then.
constexpr std::size_t FIRST_BLOCK_BYTES = 1024;
constexpr std::size_t LAST_BLOCK_BYTES = 64 * 1024;
// Where the empty text is kept: any pointer but null marks a used slot.
constexpr char EMPTY_TEXT[] = "";

}  // namespace

bool DistinctTexts::insert(std::string_view text)
{
    if (m_slots.empty() || 2 * (m_size + 1) > m_slots.size()) {
        grow();
    }
    const std::uint64_t hash = std::hash<std::string_view>()(text);
    const std::size_t mask = m_slots.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
        Slot& slot = m_slots[i];
        if (!slot.text) {
            slot = Slot{hash, keep(text), text.size()};
            ++m_size;
            return true;
        }
        if (slot.hash == hash && std::string_view(slot.text, slot.length) == text) {
            return false;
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
        m_blocks.push_back(std::unique_ptr<char[]>(new char[size]));  // not zeroed
        m_free = m_blocks.back().get();
        m_freeBytes = size;
    }
    char* kept = static_cast<char*>(std::memcpy(m_free, text.data(), text.size()));
    m_free += text.size();
    m_freeBytes -= text.size();
    return kept;
}

void DistinctTexts::grow()
{
    std::vector<Slot> slots(m_slots.empty() ? FIRST_SLOTS : 2 * m_slots.size());
    for (const Slot& slot : m_slots) {
        if (slot.text) {
            place(slots, slot);
        }
    }
    m_slots = std::move(slots);
}

void DistinctTexts::place(std::vector<Slot>& slots, const Slot& slot)
{
    const std::size_t mask = slots.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots[i].text) {
        i = (i + 1) & mask;
    }
    slots[i] = slot;
}
