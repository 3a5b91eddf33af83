#pragma once

// JSON texts nested to a given depth, for the tests of the nesting limit.

#include <cstddef>
#include <string>

namespace nesting {

// [[...]] with depth arrays: 2 * depth bytes.
inline std::string nestedArrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// {"a":{"a":...{"a":1}...}} with depth objects: 6 * depth + 1 bytes.
inline std::string nestedObjects(std::size_t depth)
{
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) {
        text += R"({"a":)";
    }
    return text + "1" + std::string(depth, '}');
}

}  // namespace nesting
