/*
 * Resolves key names to X keysyms: a name is lower-cased, then looked up exactly in one shared
 * table. lookupKey is the single path for this, and KeyMapped only asks whether it found
 * something, so the two cannot disagree.
 */
#include "control/keys.h"

#include <X11/keysym.h>

namespace sd {

const std::unordered_map<std::string, KeySym32>& keyCodes() {
  // A function-local static is initialised once even when several threads arrive together, and the
  // table is const afterwards, so lookups need no lock.
  static const std::unordered_map<std::string, KeySym32> table = [] {
    std::unordered_map<std::string, KeySym32> t;
    // Relies on consecutive keysyms: 'c' gives XK_a + 2. Since names are lower-cased before
    // lookup, "C" yields the same unshifted keysym.
    for (char c = 'a'; c <= 'z'; ++c) t[std::string(1, c)] = XK_a + static_cast<KeySym32>(c - 'a');
    for (char c = '0'; c <= '9'; ++c) t[std::string(1, c)] = XK_0 + static_cast<KeySym32>(c - '0');
    t["enter"] = XK_Return;
    t["return"] = XK_Return;
    t["tab"] = XK_Tab;
    t["space"] = XK_space;
    t["backspace"] = XK_BackSpace;
    t["delete"] = XK_Delete;
    t["escape"] = XK_Escape;
    t["command"] = XK_Control_L;
    t["shift"] = XK_Shift_L;
    t["capslock"] = XK_Caps_Lock;
    t["alt"] = XK_Alt_L;
    t["option"] = XK_Alt_L;
    t["ctrl"] = XK_Control_R;
    t["control"] = XK_Control_R;
    // "f1" adds 0 and "f12" adds 11 to XK_F1.
    for (int i = 1; i <= 12; ++i) t["f" + std::to_string(i)] = XK_F1 + static_cast<KeySym32>(i - 1);
    t["home"] = XK_Home;
    t["end"] = XK_End;
    t["pageup"] = XK_Prior;
    t["pagedown"] = XK_Next;
    t["left"] = XK_Left;
    t["right"] = XK_Right;
    t["down"] = XK_Down;
    t["up"] = XK_Up;
    t["arrowleft"] = XK_Left;
    t["arrowright"] = XK_Right;
    t["arrowdown"] = XK_Down;
    t["arrowup"] = XK_Up;
    t["-"] = XK_minus;
    t["="] = XK_equal;
    t["["] = XK_bracketleft;
    t["]"] = XK_bracketright;
    t["\\"] = XK_backslash;
    t[";"] = XK_semicolon;
    t["'"] = XK_apostrophe;
    t[","] = XK_comma;
    t["."] = XK_period;
    t["/"] = XK_slash;
    t["`"] = XK_grave;
    // Input-method keys: the kana key turns Japanese input on, the eisu key turns it off.
    t["kanji"] = XK_Hiragana_Katakana;
    t["kana"] = XK_Hiragana_Katakana;
    t["henkan"] = XK_Hiragana_Katakana;
    t["eisu"] = XK_Eisu_toggle;
    t["muhenkan"] = XK_Eisu_toggle;
    return t;
  }();
  return table;
}

std::string lowerKeyName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Works on bytes. substr clamps at the end of the name, so a truncated sequence simply fails to
  // match. On a match, i advances by the extra bytes and the loop's own increment covers the
  // first: 1 + 1 for U+0130, 2 + 1 for U+212A.
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (name.substr(i, 2) == "\xC4\xB0") {  // U+0130 LATIN CAPITAL LETTER I WITH DOT
      out.push_back('i');
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {  // U+212A KELVIN SIGN
      out.push_back('k');
      i += 2;
    } else {
      // Bytes of other multi-byte characters pass through one at a time, unchanged.
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::optional<KeySym32> lookupKey(std::string_view name) {
  const auto& t = keyCodes();
  auto it = t.find(lowerKeyName(name));
  if (it == t.end()) return std::nullopt;
  return it->second;
}

bool KeyMapped(std::string_view name) {
  return lookupKey(name).has_value();
}

}  // namespace sd
