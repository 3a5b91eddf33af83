#pragma once

#include <string>
#include <string_view>

// Builds a reply's description without a JSON tree, for the bodies whose
// compact serialisation it can predict byte for byte: an object of strings
// (ASCII, UTF-8, the short escapes), integers, literals, arrays and objects
// whose keys are plain ASCII, at most 64 levels deep. Gives false for anything
// else (floats, \u and \/ escapes, duplicate keys, trailing text, a body that
// is not an object); the caller then takes the nlohmann path, which stays the
// definition of the text.
bool describeCompactly(std::string_view body, std::string_view ip, std::string& description);
