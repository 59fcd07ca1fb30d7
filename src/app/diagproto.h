#pragma once
// The diagnostic-number prototype: a sample number with a Damm check digit, made on this
// computer and sent nowhere, and the page bindings of its panel.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ui/ui_sink.h"

namespace sd {

class WebView;

// Fills the buffer with cryptographically secure random bytes.
using RandomSource = std::function<Status(std::span<uint8_t>)>;
RandomSource secureRandom();

// The Damm check digit of a text of ASCII digits.
Result<char> dammCheckDigit(std::string_view digits);

// length − 1 uniformly drawn digits followed by their check digit; length is 9 or 7.
Result<std::string> newDiagSampleNumber(int length, const RandomSource& random);

// Window size while the panel is open.
inline constexpr int kDiagPanelWidth = 300;
inline constexpr int kDiagPanelHeight = 330;

// Binds goGetDiagProto, goDiagProtoOpen, goDiagProtoClosed and goDiagProtoNumber. `ui` is
// the window's sink (results are queued through it); `winH` is the height to return to.
void bindDiagProto(WebView& w, int winH, std::shared_ptr<uiSink> ui,
                   RandomSource random = secureRandom());

}  // namespace sd
