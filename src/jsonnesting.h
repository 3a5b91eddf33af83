#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// Deepest nesting of arrays and objects that the library builds a value from.
// Serialising a value recurses once per level, so a far deeper reply body (a
// datagram holds 60 KB) could exhaust a small thread stack; such texts count as
// text that is not JSON. 500 is as deep as a text of 1,000 bytes can nest, so no
// body of that size is ever refused, and 500 levels take well under a third of
// a 256 KiB stack.
constexpr std::size_t MAX_JSON_NESTING = 500;

// True when text opens more than limit arrays or objects inside one another,
// counting only brackets outside strings. Works on any text, JSON or not.
bool nestsDeeperThan(std::string_view text, std::size_t limit);

// Parses text strictly (one value, no comments). Gives a discarded value when
// text is not JSON or nests deeper than MAX_JSON_NESTING.
nlohmann::json parseShallowJson(std::string_view text);
