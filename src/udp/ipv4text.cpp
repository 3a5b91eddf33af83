#include "ipv4text.h"

std::optional<uint32_t> parseDottedDecimal(const std::string& text)
{
    uint32_t address = 0;
    int numbers = 0;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('.', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        // An empty number, as in "1..2" or ".1.2.3", and a fifth number are both refused.
        if (end == start || numbers == 4) {
            return std::nullopt;
        }
        unsigned value = 0;
        for (size_t i = start; i < end; ++i) {
            const char c = text[i];
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            value = value * 10 + unsigned(c - '0');
            // Checked after each digit, so the value cannot overflow: "256" fails at its third
            // digit, and "0255" is still 255.
            if (value > 255) {
                return std::nullopt;
            }
        }
        address = (address << 8) | value;
        ++numbers;
        start = end + 1;
    }
    // A final "." ends the last number and opens none, so "1.2.3.4." has four.
    if (numbers != 4) {
        return std::nullopt;
    }
    return address;
}

std::string dottedDecimal(uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
           std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}
