/*
 * Keeps deeply nested text away from nlohmann::json. A linear scan counts bracket depth outside
 * strings before any parse, and either a text that nests too deep or one that fails to parse
 * yields a discarded value.
 */
#include "jsonnesting.h"

bool nestsDeeperThan(std::string_view text, std::size_t limit)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        // Inside a string, a backslash makes the next character inert, so an escaped quote does
        // not end the string and brackets inside strings never count.
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        switch (c) {
        case '"':
            inString = true;
            break;
        case '[':
        case '{':
            // Returns at the first level past the limit without reading further: with limit 2,
            // "[[[" reaches depth 3 and gives true.
            if (++depth > limit) {
                return true;
            }
            break;
        case ']':
        case '}':
            // Unbalanced closers only occur in text that will not parse anyway.
            if (depth > 0) {
                --depth;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

nlohmann::json parseShallowJson(std::string_view text)
{
    if (nestsDeeperThan(text, MAX_JSON_NESTING)) {
        return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false, /*ignore_comments=*/false);
}
