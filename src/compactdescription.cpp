#include "compactdescription.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <vector>

namespace {

// Far below MAX_JSON_NESTING, so no body that nlohmann would refuse gets here.
constexpr int MAX_DEPTH = 64;
// 18 digits fit both int64 and uint64, so nlohmann prints them back unchanged.
constexpr std::size_t MAX_INTEGER_DIGITS = 18;
// Room on the stack for a typical body's working copy and member list.
constexpr std::size_t SCRATCH_BYTES = 4096;

// One object member as written to the output: "key":value, without a comma.
struct Member {
    std::string_view key;
    std::size_t begin;
    std::size_t end;
};

bool byKey(const Member& a, const Member& b)
{
    return a.key < b.key;  // std::map<std::string> order: bytes compared unsigned
}

// Length of the UTF-8 sequence at p that nlohmann's lexer accepts (RFC 3629:
// no overlong forms, no surrogates, nothing past U+10FFFF); 0 if it refuses it.
std::size_t utf8Length(const unsigned char* p, const unsigned char* end)
{
    const auto in = [&](std::size_t i, unsigned lo, unsigned hi) { return p + i < end && p[i] >= lo && p[i] <= hi; };
    const unsigned c = p[0];
    if (c >= 0xC2 && c <= 0xDF) {
        return in(1, 0x80, 0xBF) ? 2 : 0;
    }
    if (c == 0xE0) {
        return in(1, 0xA0, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) {
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c == 0xED) {
        return in(1, 0x80, 0x9F) && in(2, 0x80, 0xBF) ? 3 : 0;
    }
    if (c == 0xF0) {
        return in(1, 0x90, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (c >= 0xF1 && c <= 0xF3) {
        return in(1, 0x80, 0xBF) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    if (c == 0xF4) {
        return in(1, 0x80, 0x8F) && in(2, 0x80, 0xBF) && in(3, 0x80, 0xBF) ? 4 : 0;
    }
    return 0;
}

// Text nlohmann writes back byte for byte inside a string: no control
// character, quote or backslash, ASCII (DEL included).
bool plainAscii(unsigned char c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// Past the run of plainAscii bytes from p. A body is mostly such text, so it is
// read eight bytes at a time: each mask below has a high bit set if, and only
// if, the word holds a byte of its kind.
const unsigned char* skipPlainAscii(const unsigned char* p, const unsigned char* end)
{
    constexpr std::uint64_t ONES = 0x0101010101010101u;
    constexpr std::uint64_t HIGH_BITS = ONES * 0x80;
    const auto anyZeroByte = [](std::uint64_t word) { return (word - ONES) & ~word; };
    while (end - p >= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, sizeof(word));
        const std::uint64_t nonAscii = word;
        const std::uint64_t control = (word - ONES * 0x20) & ~word;
        const std::uint64_t quote = anyZeroByte(word ^ (ONES * '"'));
        const std::uint64_t backslash = anyZeroByte(word ^ (ONES * '\\'));
        if (((nonAscii | control | quote | backslash) & HIGH_BITS) != 0) {
            break;
        }
        p += 8;
    }
    while (p != end && plainAscii(*p)) {
        ++p;
    }
    return p;
}

// Writes the compact form of one JSON text the way nlohmann's dump would, or
// gives up. Members of an object are also listed, so the top level can add "ip".
class Compactor {
public:
    Compactor(std::string_view text, std::pmr::string& out, std::pmr::vector<Member>& members)
        : m_p(reinterpret_cast<const unsigned char*>(text.data())), m_end(m_p + text.size()), m_out(out),
          m_members(members)
    {
    }

    // The top-level object's members, listed from index 0, and nothing after it.
    bool topObject()
    {
        skipSpace();
        if (m_p == m_end || *m_p != '{') {
            return false;
        }
        ++m_p;
        if (!members(1)) {
            return false;
        }
        skipSpace();
        return m_p == m_end;
    }

private:
    void skipSpace()
    {
        while (m_p != m_end && (*m_p == ' ' || *m_p == '\n' || *m_p == '\r' || *m_p == '\t')) {
            ++m_p;
        }
    }

    bool take(char c)
    {
        skipSpace();
        if (m_p != m_end && *m_p == static_cast<unsigned char>(c)) {
            ++m_p;
            return true;
        }
        return false;
    }

    bool value(int depth)
    {
        skipSpace();
        if (depth > MAX_DEPTH || m_p == m_end) {
            return false;
        }
        switch (*m_p) {
        case '"':
            return string();
        case '{':
            return object(depth);
        case '[':
            return array(depth);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool string()
    {
        const unsigned char* begin = m_p++;
        while ((m_p = skipPlainAscii(m_p, m_end)) != m_end) {
            const unsigned char c = *m_p;
            if (c == '"') {
                ++m_p;
                m_out.append(reinterpret_cast<const char*>(begin), std::size_t(m_p - begin));
                return true;
            }
            if (c == '\\') {
                // The escapes dump writes the same way; \/ and \u come back otherwise.
                if (m_end - m_p < 2 || !std::strchr("\"\\bfnrt", m_p[1]) || m_p[1] == 0) {
                    return false;
                }
                m_p += 2;
            } else if (c >= 0x80) {
                const std::size_t length = utf8Length(m_p, m_end);
                if (length == 0) {
                    return false;
                }
                m_p += length;
            } else {
                return false;
            }
        }
        return false;
    }

    // A member name of plain ASCII only, so its bytes are also its sort key.
    bool key(std::string_view& name)
    {
        skipSpace();
        if (m_p == m_end || *m_p != '"') {
            return false;
        }
        const unsigned char* begin = ++m_p;
        m_p = skipPlainAscii(m_p, m_end);
        if (m_p == m_end || *m_p != '"') {
            return false;
        }
        name = std::string_view(reinterpret_cast<const char*>(begin), std::size_t(m_p - begin));
        ++m_p;
        return true;
    }

    // Integers only: a fraction or exponent is printed back in nlohmann's own
    // float format, and "-0" as "0".
    bool number()
    {
        const unsigned char* begin = m_p;
        if (*m_p == '-') {
            ++m_p;
        }
        const unsigned char* digits = m_p;
        while (m_p != m_end && *m_p >= '0' && *m_p <= '9') {
            ++m_p;
        }
        const std::size_t count = std::size_t(m_p - digits);
        if (count == 0 || count > MAX_INTEGER_DIGITS || (*digits == '0' && (count > 1 || digits != begin))) {
            return false;
        }
        if (m_p != m_end && (*m_p == '.' || *m_p == 'e' || *m_p == 'E')) {
            return false;
        }
        m_out.append(reinterpret_cast<const char*>(begin), std::size_t(m_p - begin));
        return true;
    }

    bool literal(const char* word)
    {
        const std::size_t length = std::strlen(word);
        if (std::size_t(m_end - m_p) < length || std::memcmp(m_p, word, length) != 0) {
            return false;
        }
        m_p += length;
        m_out.append(word, length);
        return true;
    }

    bool array(int depth)
    {
        ++m_p;
        m_out += '[';
        if (!take(']')) {
            bool first = true;
            do {
                if (!first) {
                    m_out += ',';
                }
                first = false;
                if (!value(depth + 1)) {
                    return false;
                }
            } while (take(','));
            if (!take(']')) {
                return false;
            }
        }
        m_out += ']';
        return true;
    }

    bool object(int depth)
    {
        ++m_p;
        const std::size_t first = m_members.size();
        m_out += '{';
        const std::size_t start = m_out.size();
        if (!members(depth)) {
            return false;
        }
        const auto begin = m_members.begin() + std::ptrdiff_t(first);
        const bool ordered = std::adjacent_find(begin, m_members.end(), [](const Member& a, const Member& b) {
                                 return !byKey(a, b);
                             }) == m_members.end();
        if (!ordered) {
            // nlohmann keeps members sorted by name: write them again in that order.
            std::sort(begin, m_members.end(), byKey);
            if (std::adjacent_find(begin, m_members.end(), [](const Member& a, const Member& b) {
                    return a.key == b.key;
                }) != m_members.end()) {
                return false;  // a repeated name: the last one wins there
            }
            const std::pmr::string written(m_out, start, std::pmr::string::npos, m_out.get_allocator());
            m_out.resize(start);
            for (auto member = begin; member != m_members.end(); ++member) {
                if (member != begin) {
                    m_out += ',';
                }
                m_out.append(written, member->begin - start, member->end - member->begin);
            }
        }
        m_out += '}';
        m_members.resize(first);
        return true;
    }

    // After the opening brace: the members up to the closing one, written with commas.
    bool members(int depth)
    {
        if (take('}')) {
            return true;
        }
        const std::size_t first = m_members.size();
        do {
            if (m_members.size() > first) {
                m_out += ',';
            }
            std::string_view name;
            if (!key(name) || !take(':')) {
                return false;
            }
            const std::size_t begin = m_out.size();
            m_out += '"';
            m_out.append(name);
            m_out += "\":";
            if (!value(depth + 1)) {
                return false;
            }
            m_members.push_back({name, begin, m_out.size()});
        } while (take(','));
        return take('}');
    }

    const unsigned char* m_p;
    const unsigned char* const m_end;
    std::pmr::string& m_out;
    std::pmr::vector<Member>& m_members;
};

}  // namespace

bool describeCompactly(std::string_view body, std::string_view ip, std::string& description)
{
    for (const char c : ip) {
        if (!plainAscii(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    // The working copies live on the stack unless the body is large, sparing the
    // thread that describes a flood two heap blocks per description.
    // Not thread_local: a thread_local with a destructor would keep the library
    // loaded after dlclose until every thread that built a description ends.
    std::byte scratch[SCRATCH_BYTES];
    std::pmr::monotonic_buffer_resource arena(scratch, sizeof(scratch));
    std::pmr::string written(&arena);
    written.reserve(body.size());
    std::pmr::vector<Member> members(&arena);
    members.reserve(16);
    if (!Compactor(body, written, members).topObject()) {
        return false;
    }
    std::sort(members.begin(), members.end(), byKey);
    const std::string_view ipKey = "ip";
    const std::string_view* previous = nullptr;
    std::size_t size = ip.size() + 8;  // {"ip":"..."}
    for (const Member& member : members) {
        if (member.key == ipKey) {
            continue;  // the body's own "ip" gives way to the sender's
        }
        if (previous && *previous == member.key) {
            return false;
        }
        previous = &member.key;
        size += member.end - member.begin + 1;
    }
    description.clear();
    description.reserve(size);
    description += '{';
    bool ipWritten = false;
    bool first = true;
    const auto writeIp = [&] {
        description.append(first ? "\"ip\":\"" : ",\"ip\":\"");
        description.append(ip);
        description += '"';
        ipWritten = true;
        first = false;
    };
    for (const Member& member : members) {
        if (member.key == ipKey) {
            continue;
        }
        if (!ipWritten && ipKey < member.key) {
            writeIp();
        }
        if (!first) {
            description += ',';
        }
        description.append(written.data() + member.begin, member.end - member.begin);
        first = false;
    }
    if (!ipWritten) {
        writeIp();
    }
    description += '}';
    return true;
}
