#pragma once
// The key-name table of the input layer: 90 lower-case names, each mapped to an X keysym.
// Several names share a key ("enter"/"return", "alt"/"option", "ctrl"/"control", the
// arrows with and without the "arrow" prefix, "kanji"/"kana"/"henkan",
// "eisu"/"muhenkan"). "command" is the shortcut modifier, which is Control on this
// platform (left Control; "ctrl"/"control" are the right Control key).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace sd {

using KeySym32 = uint32_t;

// The table, built once.
const std::unordered_map<std::string, KeySym32>& keyCodes();

// The name lower-cased the way key names are compared: ASCII letters, plus the two
// non-ASCII code points whose lower case is ASCII (U+0130 → "i", U+212A KELVIN SIGN → "k");
// other characters cannot match a table entry and are left as they are.
std::string lowerKeyName(std::string_view name);

// Whether the lower-cased name is in the table.
bool KeyMapped(std::string_view name);

// The keysym for a name (lower-cased first), if it is in the table.
std::optional<KeySym32> lookupKey(std::string_view name);

}  // namespace sd
