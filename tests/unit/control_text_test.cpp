// Key table, UTF-16 chunking and the one-printable-character test.

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "control/keys.h"
#include "control/text.h"

namespace sd {
namespace {

std::vector<size_t> chunkSizes(std::string_view text, size_t n) {
  std::vector<size_t> sizes;
  for (const auto& c : utf16Chunks(text, n)) sizes.push_back(c.size());
  return sizes;
}

TEST(Utf16Chunks, Table) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
  struct Case {
    std::string name;
    std::string text;
    size_t n;
    std::vector<size_t> sizes;
  } cases[] = {
      {"empty", "", 20, {}},
      {"45 ascii", std::string(45, 'a'), 20, {20, 20, 5}},
      {"exactly 20", std::string(20, 'a'), 20, {20}},
      // The 20th unit is the high half of a pair: the first chunk keeps 19 units.
      {"pair at the edge", std::string(19, 'a') + emoji + "b", 20, {19, 3}},
      {"pair ends the text", std::string(19, 'a') + emoji, 20, {19, 2}},
      {"pair fits before the edge", std::string(18, 'a') + emoji + "b", 20, {20, 1}},
      // n == 1: a piece that would be empty takes the whole pair.
      {"n one", "a" + emoji + "b", 1, {1, 2, 1}},
      {"n zero acts as one", "ab", 0, {1, 1}},
      {"bmp", "あいう", 2, {2, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunkSizes(c.text, c.n), c.sizes) << c.name;
  }
}

TEST(Utf16Chunks, InvalidBytesBecomeReplacementCharacters) {
  // A stray continuation byte, a truncated sequence, an overlong '/', an encoded surrogate.
  auto chunks = utf16Chunks(
      "a\x80z\xE3\x81"
      "b\xC0\xAF\xED\xA0\x80",
      20);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0], std::u16string(u"a\uFFFDz\uFFFD\uFFFDb\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"));
}

TEST(Utf16Chunks, KeepsSurrogatePairsWhole) {
  std::string text;
  for (int i = 0; i < 30; ++i) text += "x\xF0\x9F\x98\x80";  // 3 units each
  std::u16string joined;
  for (const auto& c : utf16Chunks(text, 20)) {
    ASSERT_LE(c.size(), 20u);
    EXPECT_FALSE(c.back() >= 0xD800 && c.back() <= 0xDBFF);
    joined += c;
  }
  EXPECT_EQ(joined.size(), 90u);
}

TEST(IsPrintableChar, Table) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"", false},
      {"a", true},
      {"ab", false},
      {"!", true},
      {" ", true},
      {"\xE3\x81\x82", true},      // あ
      {"\xE3\x80\x80", true},      // ideographic space (a space separator)
      {"\xF0\x9F\x98\x80", true},  // emoji
      {"\xEF\xBF\xBD", true},      // U+FFFD written out is a symbol
      {"\x01", false},             // control
      {"\n", false},
      {"\x7F", false},
      {"\xC2\x85", false},      // C1 control NEL
      {"\xE2\x80\x8B", false},  // zero-width space (format)
      {"\xE2\x80\xA8", false},  // line separator
      {"\xEE\x80\x80", false},  // private use
      {"\x80", false},          // invalid byte
      {"\xE3\x81", false},      // truncated
      {"\xC0\xAF", false},      // overlong
      {"\xED\xA0\x80", false},  // encoded surrogate
      {"e\xCC\x81", false},     // two code points (e + combining acute)
      {"\xCC\x81", true},       // a lone combining mark is graphic
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isPrintableChar(c.text), c.want) << "text: " << ::testing::PrintToString(c.text);
  }
}

TEST(KeyTable, NinetyNamesWithSharedKeys) {
  const auto& t = keyCodes();
  EXPECT_EQ(t.size(), 90u);
  auto same = [&](const char* a, const char* b) { return t.at(a) == t.at(b); };
  EXPECT_TRUE(same("enter", "return"));
  EXPECT_TRUE(same("alt", "option"));
  EXPECT_TRUE(same("ctrl", "control"));
  EXPECT_TRUE(same("left", "arrowleft"));
  EXPECT_TRUE(same("up", "arrowup"));
  EXPECT_TRUE(same("kanji", "kana"));
  EXPECT_TRUE(same("kana", "henkan"));
  EXPECT_TRUE(same("eisu", "muhenkan"));
  // "command" is the shortcut modifier: a Control key, distinct from "control".
  EXPECT_EQ(t.at("command"), static_cast<KeySym32>(XK_Control_L));
  EXPECT_EQ(t.at("control"), static_cast<KeySym32>(XK_Control_R));
  EXPECT_EQ(t.at("delete"), static_cast<KeySym32>(XK_Delete));
  EXPECT_EQ(t.at("backspace"), static_cast<KeySym32>(XK_BackSpace));
  EXPECT_EQ(t.at("\\"), static_cast<KeySym32>(XK_backslash));
  EXPECT_EQ(t.at("`"), static_cast<KeySym32>(XK_grave));
  EXPECT_EQ(t.at("f12"), static_cast<KeySym32>(XK_F12));
  EXPECT_EQ(t.at("pagedown"), static_cast<KeySym32>(XK_Next));
}

TEST(KeyTable, LookupLowerCases) {
  EXPECT_EQ(lookupKey("Shift"), lookupKey("shift"));
  EXPECT_EQ(lookupKey("SHIFT"), lookupKey("shift"));
  EXPECT_EQ(lookupKey("A"), std::optional<KeySym32>(XK_a));
  EXPECT_TRUE(KeyMapped("Enter"));
  EXPECT_TRUE(KeyMapped("ArrowLeft"));
  EXPECT_FALSE(KeyMapped("Meta"));
  EXPECT_FALSE(KeyMapped("!"));
  EXPECT_FALSE(KeyMapped(""));
  EXPECT_FALSE(KeyMapped("enter "));
  // Non-ASCII capitals whose lower case is ASCII.
  EXPECT_EQ(lookupKey("\xE2\x84\xAA"), std::optional<KeySym32>(XK_k));  // KELVIN SIGN
  EXPECT_EQ(lookupKey("\xC4\xB0"), std::optional<KeySym32>(XK_i));      // İ
  EXPECT_FALSE(KeyMapped("\xC3\x84"));                                  // Ä
}

}  // namespace
}  // namespace sd
