/*
 * Moves clipboard text both ways under the consent gate's brackets: polled text goes out when it
 * differs from a baseline tied to the control epoch, and operator text is written directly.
 */
#include "control/clipboard_sync.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "base/log.h"
#include "consent/consent_state.h"
#include "control/clipboard.h"
#include "protocol/message.h"

namespace sd {

void pollClipboard(consentState& gate, Clipboard& clip, const ContextPtr& ctx, WSConn& conn,
                   ClipboardWatch& watch) {
  ConsentBracket held = gate.beginControlSend();
  if (!held) {
    watch.reset();
    return;
  }
  const uint64_t epoch = held.epoch();

  std::optional<std::string> text = clip.get();
  // Control withdrawn (or withdrawn and granted again) during the read: drop the result.
  if (!gate.controlEpochMatches(epoch)) {
    watch.reset();
    return;
  }
  if (!text) return;
  // With watch.epoch 3 and a bracket from epoch 4, the text found becomes the new baseline and is
  // not sent.
  if (!watch.primed || watch.epoch != epoch) {
    watch.primed = true;
    watch.epoch = epoch;
    watch.last = std::move(*text);
    return;
  }
  if (text->empty() || *text == watch.last) return;
  // Recorded before the send, so a failed send is not retried for the same text.
  watch.last = *text;

  nlohmann::json msg = {{"res_clip", *text}, {"type", "Response"}};
  if (auto st = writeJSONMessage(ctx, conn, msg); !st) {
    logf("Failed to send clipboard: {}", st.error());
    return;
  }
  logf("Clipboard changed, sent {} bytes", text->size());
}

void applyOperatorClipboard(consentState& gate, Clipboard& clip, const std::string& text) {
  if (text.empty()) return;
  ConsentBracket inFlight = gate.beginInput();
  if (!inFlight) return;
  clip.set(text);
  // Ended before logging, so a withdrawal need not wait for the log.
  inFlight.release();
  logf("Clipboard updated ({} bytes)", text.size());
}

}  // namespace sd
