// The input layer's text and key-name helpers, alone and through an Input on a recording
// backend: UTF-8 decoding agrees with GLib's, typed text goes out as UTF-16 pieces of at
// most kTypeChunkUnits that never split a surrogate pair and add up to the text, and a key
// name presses exactly the table's key for its lower-cased form, or nothing.

#include <fuzzer/FuzzedDataProvider.h>
#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "app/operations.h"
#include "base/env.h"
#include "control/input.h"
#include "control/keys.h"
#include "control/text.h"
#include "fuzz_check.h"
#include "recording_backend.h"

namespace {

using sd::fuzz::InputCall;
using sd::fuzz::printable;

// The surrogate ranges do not overlap, so checkChunks can tell from one unit which half of a pair
// it is: U+1F600 is D83D (high) then DE00 (low).
bool isHigh(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool isLow(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

void checkDecoding(const std::string& text) {
  std::u32string cps = sd::decodeUtf8(text);
  // g_utf8_validate with an explicit length reports a NUL byte as invalid, although U+0000 is
  // valid UTF-8, so such text is compared with GLib in no way.
  if (text.find('\0') == std::string::npos) {
    const bool valid = g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
    SD_CHECK(valid == sd::fuzz::validUtf8(text), "UTF-8 validity agrees with GLib",
             printable(text));
    // The fast GLib conversion does no error checking of its own and may only be given text that
    // passed validation.
    if (valid) {
      glong n = 0;
      gunichar* ucs4 = g_utf8_to_ucs4_fast(text.data(), static_cast<glong>(text.size()), &n);
      bool same = static_cast<size_t>(n) == cps.size();
      // Starting from the length comparison keeps the index inside cps: with differing lengths the
      // loop never runs.
      for (glong i = 0; same && i < n; ++i) same = ucs4[i] == cps[static_cast<size_t>(i)];
      g_free(ucs4);
      SD_CHECK(same, "decoded code points agree with GLib", printable(text));
    }
  }
  // This and the scalar check below also cover invalid text and text with NUL bytes, which the
  // GLib comparison leaves out.
  SD_CHECK(cps.size() <= text.size(), "no more code points than bytes");
  for (char32_t cp : cps) {
    SD_CHECK(cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF), "decoding gives scalar values");
  }

  // One character: printable exactly when GLib calls it printable (graphic or a space) and
  // it is neither private nor a line or paragraph separator.
  const bool one = cps.size() == 1 && (cps[0] != 0xFFFD || text == "\xEF\xBF\xBD");
  // A lone broken byte such as FF also decodes to one U+FFFD, so `one` accepts that code point
  // only when the text really is its three-byte encoding.
  const GUnicodeType type = one ? g_unichar_type(cps[0]) : G_UNICODE_UNASSIGNED;
  const bool printable1 = one && g_unichar_isprint(cps[0]) && type != G_UNICODE_PRIVATE_USE &&
                          type != G_UNICODE_LINE_SEPARATOR && type != G_UNICODE_PARAGRAPH_SEPARATOR;
  SD_CHECK(sd::isPrintableChar(text) == printable1, "the one-printable-character test",
           printable(text));
}

void checkChunks(const std::string& text, size_t n) {
  auto chunks = sd::utf16Chunks(text, n);
  const std::u16string all = sd::toUtf16(sd::decodeUtf8(text));
  // A size of 0 is held to the same limit as 1, so the pieces must still carry the whole text.
  const size_t limit = n == 0 ? 1 : n;
  std::u16string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    // Must come first, because front() and back() below need a non-empty piece.
    SD_CHECK(!c.empty(), "no empty piece");
    // With n = 1, U+1F600 still takes two units; the pair stays together and exceeds the limit by
    // one.
    SD_CHECK(c.size() <= limit || (limit == 1 && c.size() == 2 && isHigh(c[0]) && isLow(c[1])),
             "a piece holds at most n units (a pair when n is 1)");
    SD_CHECK(!isLow(c.front()), "no piece starts inside a surrogate pair");
    if (i + 1 < chunks.size()) SD_CHECK(!isHigh(c.back()), "no piece ends inside a surrogate pair");
    joined += c;
  }
  // Catches lost, repeated or reordered units; for empty text it also means that there are no
  // pieces at all.
  SD_CHECK(joined == all, "the pieces add up to the text", printable(text));
}

void checkTyping(const std::string& text) {
  auto be = std::make_shared<sd::fuzz::RecordingBackend>();
  sd::Input in(be);
  in.TypeText(text);
  auto calls = be->take();
  auto want = sd::utf16Chunks(text, sd::kTypeChunkUnits);
  // Empty text must not even produce the finishText call that otherwise follows the pieces.
  if (want.empty()) {
    SD_CHECK(calls.empty(), "empty text types nothing");
    return;
  }
  // Three pieces give four calls. The exact count also makes the indexing below valid.
  SD_CHECK(calls.size() == want.size() + 1, "one call per piece and one end", printable(text));
  for (size_t i = 0; i < want.size(); ++i) {
    SD_CHECK(calls[i].kind == InputCall::type && calls[i].units == want[i], "the pieces in order");
  }
  SD_CHECK(calls.back().kind == InputCall::finishText, "the text ends once, after its pieces");
}

void checkKey(const std::string& name) {
  const std::string lowered = sd::lowerKeyName(name);
  SD_CHECK(sd::lowerKeyName(lowered) == lowered, "lower-casing a key name is idempotent",
           printable(name));
  SD_CHECK(lowered.size() <= name.size(), "lower-casing never lengthens a name");
  bool ascii = true;
  for (unsigned char c : name) ascii = ascii && c < 0x80;
  // Names with other bytes are left out, since their lower-casing may differ from the ASCII-only
  // one.
  if (ascii) SD_CHECK(lowered == sd::toLowerAscii(name), "ASCII names lower-case as ASCII");

  const auto& table = sd::keyCodes();
  auto it = table.find(lowered);
  auto sym = sd::lookupKey(name);
  SD_CHECK(sym.has_value() == (it != table.end()),
           "a name is mapped exactly when its lower case is");
  // Dereferencing `it` relies on the check above, which has already aborted if sym were set
  // without a table entry.
  SD_CHECK(!sym || *sym == it->second, "the key is the table's");
  SD_CHECK(sd::KeyMapped(name) == sym.has_value(), "KeyMapped agrees with lookupKey");

  auto be = std::make_shared<sd::fuzz::RecordingBackend>();
  sd::Input in(be);
  // KeyDown and KeyUp record one call each and KeyPress records both, which makes the four calls
  // expected below.
  in.KeyDown(name);
  in.KeyUp(name);
  in.KeyPress(name);
  auto calls = be->take();
  if (!sym) {
    SD_CHECK(calls.empty(), "an unknown name presses nothing", printable(name));
  } else {
    SD_CHECK(calls.size() == 4, "down, up and a press of the one key");
    const InputCall::Kind kinds[] = {InputCall::keyDown, InputCall::keyUp, InputCall::keyDown,
                                     InputCall::keyUp};
    for (size_t i = 0; i < 4; ++i) {
      SD_CHECK(calls[i].kind == kinds[i] && calls[i].key == *sym, "the table's key, in order");
    }
  }

  // The operator-side aliases lead only to table names and settle after one step.
  const std::string norm = sd::normalizeKeyName(name);
  SD_CHECK(sd::normalizeKeyName(norm) == norm, "key-name normalisation is idempotent",
           printable(name));
  // An unchanged name may be unknown to the table; only a rewritten one has to be mapped.
  if (norm != name) SD_CHECK(sd::KeyMapped(norm), "an alias names a key of the table", norm);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // The range includes 0 and 1, the two sizes with special rules in checkChunks.
  const size_t n = in.ConsumeIntegralInRange<size_t>(0, 40);
  std::string name = in.ConsumeRandomLengthString(24);
  // Takes whatever is left, so it has to follow the other two reads; an input used up by then
  // gives empty text.
  std::string text = in.ConsumeRemainingBytesAsString();
  checkDecoding(text);
  checkDecoding(name);
  checkChunks(text, n);
  checkTyping(text);
  checkKey(name);
  return 0;
}
