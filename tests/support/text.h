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

// The blank-separated words of a line.
inline std::vector<std::string> words(const std::string& line)
{
    std::vector<std::string> result;
    std::istringstream in(line);
    for (std::string word; in >> word;) {
        result.push_back(word);
    }
    return result;
}

}  // namespace support
