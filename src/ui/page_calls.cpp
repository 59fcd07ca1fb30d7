/*
 * Builds the script text of calls to the page's functions and returns it without running it. Text
 * arguments pass through jsQuote, which supplies the quotation marks too, so the format strings
 * hold bare placeholders; flags pass through jsBool. Arguments are positional, so their order has
 * to match the parameters of the page's function, which the C++ compiler cannot check.
 */
#include "ui/page_calls.h"

#include <fmt/format.h>

#include "ui/script_quote.h"

namespace sd::page {

std::string setStatus(std::string_view text, std::string_view style) {
  return fmt::format("setStatus({}, {})", jsQuote(text), jsQuote(style));
}

// The key is passed on untranslated; looking up the wording is left to the page.
std::string showError(std::string_view key) {
  return fmt::format("showError({})", jsQuote(key));
}

std::string showConnected() {
  return "showConnected()";
}
std::string showDisconnected() {
  return "showDisconnected()";
}
std::string showReconnecting() {
  return "showReconnecting()";
}

// Five bools in a row can be swapped without a compile error. With only share set the text is
// "applyConsentState(true, false, false, false, false)".
std::string applyConsentState(bool share, bool control, bool shareStopPending, bool anyStopPending,
                              bool attached) {
  return fmt::format("applyConsentState({}, {}, {}, {}, {})", jsBool(share), jsBool(control),
                     jsBool(shareStopPending), jsBool(anyStopPending), jsBool(attached));
}

// Takes the flags of applyConsentState in the same order, after a leading enabled.
std::string applyConsentGate(bool enabled, bool share, bool control, bool shareStopPending,
                             bool anyStopPending, bool attached) {
  return fmt::format("applyConsentGate({}, {}, {}, {}, {}, {})", jsBool(enabled), jsBool(share),
                     jsBool(control), jsBool(shareStopPending), jsBool(anyStopPending),
                     jsBool(attached));
}

std::string applyStartupState(bool supported, bool elevated, bool handoff, std::string_view code,
                              bool resume, bool rebootResumeGate) {
  return fmt::format("applyStartupState({}, {}, {}, {}, {}, {})", jsBool(supported),
                     jsBool(elevated), jsBool(handoff), jsQuote(code), jsBool(resume),
                     jsBool(rebootResumeGate));
}

std::string setServerInfo(std::string_view env, std::string_view host, std::string_view build) {
  return fmt::format("setServerInfo({}, {}, {})", jsQuote(env), jsQuote(host), jsQuote(build));
}

std::string setCursorOverlayStatus(bool enabled) {
  return fmt::format("setCursorOverlayStatus({})", jsBool(enabled));
}

std::string setActiveCodec(std::string_view codec) {
  return fmt::format("setActiveCodec({})", jsQuote(codec));
}

std::string initFt(std::string_view id, std::string_view code, std::string_view url) {
  return fmt::format("initFt({}, {}, {})", jsQuote(id), jsQuote(code), jsQuote(url));
}

std::string revealChat() {
  return "revealChat()";
}

std::string showElevateFailed(std::string_view key) {
  return fmt::format("showElevateFailed({})", jsQuote(key));
}

std::string applyDiagProto(bool enabled) {
  return fmt::format("applyDiagProto({})", jsBool(enabled));
}

}  // namespace sd::page
