// Text helpers shared by the tests.
#pragma once

#include <istream>
#include <sstream>
#include <string>
#include <vector>

namespace support {

// The lines of a stream, without their line ends.
inline std::vector<std::string> linesOf(std::istream& in)
{
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

inline std::vector<std::string> linesOf(const std::string& text)
{
    std::istringstream in(text);
    return linesOf(in);
}

}  // namespace support
