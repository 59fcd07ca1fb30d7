// Script literals for page calls, checked by a real script engine (JavaScriptCore): every
// text comes back unchanged and no hostile text can break out of its literal.

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>
#include <vector>

#include "ui/page_calls.h"
#include "ui/script_quote.h"

namespace sd {
namespace {

// The script engine context is made anew for each test, so the stub functions, `got`, or a `pwned`
// left by a text that broke out can't reach the next test.
class ScriptQuote : public ::testing::Test {
 protected:
  void SetUp() override { ctx_ = jsc_context_new(); }
  void TearDown() override { g_object_unref(ctx_); }

  // Evaluates `script`; the result as UTF-8 bytes, or "EXCEPTION: ..." on a script error.
  std::string eval(const std::string& script) {
    // The length is passed along, so the script isn't taken to end at its first NUL byte.
    JSCValue* v = jsc_context_evaluate(ctx_, script.c_str(), static_cast<gssize>(script.size()));
    std::string out;
    // A script error is kept on the context, not reported by the returned value. The message is
    // copied before the clear because the exception belongs to the context, and without the clear
    // the next `eval` would report the same error again.
    if (JSCException* e = jsc_context_get_exception(ctx_)) {
      out = std::string("EXCEPTION: ") + jsc_exception_get_message(e);
      jsc_context_clear_exception(ctx_);
    } else {
      // Bytes with a length rather than a C string: a result such as "nul\0byte" would otherwise
      // be cut after "nul".
      GBytes* b = jsc_value_to_string_as_bytes(v);
      gsize n = 0;
      auto* p = static_cast<const char*>(g_bytes_get_data(b, &n));
      // GLib may return a null pointer for zero bytes, which the empty text produces.
      out.assign(p ? p : "", n);
      g_bytes_unref(b);
    }
    g_object_unref(v);
    return out;
  }

  JSCContext* ctx_ = nullptr;
};

const std::vector<std::string>& hostile() {
  // The NUL entry gives its length, 3 + 1 + 4 = 8, since building it from a plain C string would
  // stop at the NUL.
  static const std::vector<std::string> texts = {
      "",
      "plain",
      "\"); pwned = true; (\"",
      "'); pwned = true; ('",
      "\\\"); pwned = true; //",
      "\\",
      "</script><script>pwned = true</script>",
      "<img src=x onerror=\"pwned=true\">",
      "line\nbreak\rreturn\ttab\bback\fform",
      "sep\u2028line\u2029para",
      std::string("nul\0byte", 8),
      "\x01\x1f\x7f",
      "${pwned = true}`",
      "日本語の文と絵文字🙂",
      "*/ pwned = true; /*",
  };
  return texts;
}

TEST_F(ScriptQuote, EveryTextComesBackUnchanged) {
  for (const auto& t : hostile()) {
    EXPECT_EQ(eval("(" + jsQuote(t) + ")"), t) << jsQuote(t);
    // `typeof` on an undeclared name yields "undefined" without throwing; had any text run its
    // `pwned = true`, this would read "boolean".
    EXPECT_EQ(eval("typeof pwned"), "undefined");
  }
}

// One U+FFFD is expected for each rejected byte, not for each broken sequence: the cut-short e6 97
// gives two.
TEST_F(ScriptQuote, InvalidUtf8BecomesReplacementCharacters) {
  struct Case {
    std::string in, out;
  };
  // The first input is split into two literals because `b` is a hex digit and would be read as
  // part of the `\xff` escape.
  std::vector<Case> cases = {
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xc0\xaf", "\uFFFD\uFFFD"},                      // overlong "/"
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},            // a surrogate
      {"\xe6\x97", "\uFFFD\uFFFD"},                      // cut short
      {"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
  };
  for (const auto& c : cases) EXPECT_EQ(eval("(" + jsQuote(c.in) + ")"), c.out);
}

TEST_F(ScriptQuote, PageCallsStayOneCallWithTheirArguments) {
  // Each stub stores the text arguments it received; `applyStartupState` stores just `code`, its
  // other arguments being booleans.
  eval(
      "var got = [];"
      "function initFt(a, b, c) { got = [a, b, c]; }"
      "function setServerInfo(a, b, c) { got = [a, b, c]; }"
      "function applyStartupState(s, e, h, code, r, g) { got = [code]; }"
      "function showError(k) { got = [k]; }"
      "function setStatus(t, s) { got = [t, s]; }"
      "function setActiveCodec(c) { got = [c]; }"
      "function showElevateFailed(k) { got = [k]; }");
  const auto& texts = hostile();
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& a = texts[i];
    // The index wraps, so each text takes a turn in each position: with 15 texts, i = 14 pairs the
    // last one with texts 0 and 1.
    const std::string& b = texts[(i + 1) % texts.size()];
    const std::string& c = texts[(i + 2) % texts.size()];
    struct Call {
      std::string script;
      std::vector<std::string> args;
    };
    std::vector<Call> calls = {
        {page::initFt(a, b, c), {a, b, c}},
        {page::setServerInfo(a, b, c), {a, b, c}},
        {page::applyStartupState(false, false, false, a, false, false), {a}},
        {page::showError(a), {a}},
        {page::setStatus(a, b), {a, b}},
        {page::setActiveCodec(a), {a}},
        {page::showElevateFailed(a), {a}},
    };
    for (const auto& call : calls) {
      // Without the reset to null, a call that reached no stub would show the array left by the
      // call before it. A syntax error gives an "EXCEPTION: " text, which equals no count either.
      ASSERT_EQ(eval("got = null; " + call.script + "; got === null ? 'none' : got.length"),
                std::to_string(call.args.size()))
          << call.script;
      for (size_t k = 0; k < call.args.size(); ++k) {
        EXPECT_EQ(eval("got[" + std::to_string(k) + "]"), call.args[k]) << call.script;
      }
      EXPECT_EQ(eval("typeof pwned"), "undefined") << call.script;
    }
  }
}

// The generated text itself is compared, with no engine involved: booleans are bare words, strings
// get double quotes, and the slashes of a URL stay unescaped.
TEST(PageCalls, BooleansAndKeysAreWrittenPlainly) {
  EXPECT_EQ(page::applyConsentState(true, false, true, true, false),
            "applyConsentState(true, false, true, true, false)");
  EXPECT_EQ(page::applyConsentGate(true, false, false, false, false, true),
            "applyConsentGate(true, false, false, false, false, true)");
  EXPECT_EQ(page::showError("error.offline"), "showError(\"error.offline\")");
  EXPECT_EQ(page::initFt("c1", "123456", "wss://h/ws/ft/"),
            "initFt(\"c1\", \"123456\", \"wss://h/ws/ft/\")");
  EXPECT_EQ(page::setCursorOverlayStatus(false), "setCursorOverlayStatus(false)");
  EXPECT_EQ(page::applyDiagProto(true), "applyDiagProto(true)");
  EXPECT_EQ(page::revealChat(), "revealChat()");
}

}  // namespace
}  // namespace sd
