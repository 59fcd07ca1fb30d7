#pragma once
// Clipboard exchange with the operator, only while control is approved: the customer's
// copies go out as {"res_clip":text,"type":"Response"}, the operator's text is put on the
// clipboard. What is on the clipboard when control is granted is never sent.

#include <cstdint>
#include <string>

#include "base/context.h"

namespace sd {

class Clipboard;
class consentState;
class WSConn;

// Watch state of one screen send run; empty at the start of each run.
struct ClipboardWatch {
  bool primed = false;  // a baseline was read under the current control approval
  uint64_t epoch = 0;   // the control epoch of that baseline
  std::string last;     // the text last seen (baseline or last sent)

  void reset() { *this = ClipboardWatch{}; }
};

// One poll: reads the clipboard under the control bracket and sends it when it changed
// since the baseline of this control approval. Called by the send loop once per iteration.
void pollClipboard(consentState& gate, Clipboard& clip, const ContextPtr& ctx, WSConn& conn,
                   ClipboardWatch& watch);

// The operator's clipboard text ("Operation" without "cmd"): written under the input
// bracket; empty text or a refused bracket does nothing and logs nothing.
void applyOperatorClipboard(consentState& gate, Clipboard& clip, const std::string& text);

}  // namespace sd
