#pragma once

#include <cstdint>
#include <string>

#include "collection.h"
#include "exports.h"

// The exported record of a blocking search's result.
inline SearchResult exportedResult(const CollectedResult& collected)
{
    return SearchResult{collected.code, collected.text};
}

// A C-heap copy of text as a result, for the host to release.
inline SearchResult makeResult(uint8_t code, const std::string& text)
{
    return exportedResult(copiedResult(code, text));
}
