#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The address that a target text names, in host order (first number most
// significant): four decimal numbers of 0 to 255, each read as decimal whatever
// its leading zeros, and at most one final dot. Nothing for any other text, so
// a text that names no address can never become some other destination.
std::optional<uint32_t> parseDottedDecimal(const std::string& text);

// The plain dotted-decimal form of an address, as a reply's sender is written.
std::string dottedDecimal(uint32_t address);

// The plain form of a text that parseDottedDecimal accepts ("010.001.001.001."
// gives "10.1.1.1"); any other text unchanged.
std::string canonicalDottedDecimal(const std::string& text);
