#pragma once
// Environment lookups are passed in by callers so that every switch can be tested
// without touching the process environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sd {

using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment.
Lookup osLookup();

// The value, or empty when unset.
std::string lookupValue(const Lookup& env, std::string_view name);

std::string trimSpace(std::string_view s);
std::string toLowerAscii(std::string_view s);

}  // namespace sd
