#pragma once
// The page functions the application calls, as script texts for uiSink::eval. Every text
// argument is quoted with jsQuote, so server, peer or user text can never break out of its
// string literal; booleans are written as true/false.

#include <string>
#include <string_view>

namespace sd::page {

// style: "" (plain), "error" or "success".
std::string setStatus(std::string_view text, std::string_view style);
// key: an error key of the page's translation table ("error.offline", ...).
std::string showError(std::string_view key);
std::string showConnected();
std::string showDisconnected();
std::string showReconnecting();
std::string applyConsentState(bool share, bool control, bool shareStopPending, bool anyStopPending,
                              bool attached);
std::string applyConsentGate(bool enabled, bool share, bool control, bool shareStopPending,
                             bool anyStopPending, bool attached);
std::string applyStartupState(bool supported, bool elevated, bool handoff, std::string_view code,
                              bool resume, bool rebootResumeGate);
std::string setServerInfo(std::string_view env, std::string_view host, std::string_view build);
std::string setCursorOverlayStatus(bool enabled);
std::string setActiveCodec(std::string_view codec);
std::string initFt(std::string_view id, std::string_view code, std::string_view url);
std::string revealChat();
std::string showElevateFailed(std::string_view key);
std::string applyDiagProto(bool enabled);

}  // namespace sd::page
