// The offer's text as the operator receives it (see rewriteOffer in webrtc_session.h).

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "rtc/webrtc_session.h"

namespace sd::rtc {
namespace {

// Accepts LF and CRLF endings and drops blank lines, so the callers compare bare text;
// rewriteOffer puts CRLF back.
std::vector<std::string> splitLines(std::string_view sdp) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    if (end == std::string_view::npos) end = sdp.size();
    std::string_view line = sdp.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) lines.emplace_back(line);
    pos = end + 1;
  }
  return lines;
}

bool startsWith(std::string_view s, std::string_view p) {
  // substr stops at the end of the text, so a line shorter than the prefix compares unequal
  // instead of throwing.
  return s.substr(0, p.size()) == p;
}

// "a=rtpmap:96 H264/90000" -> "96"; empty for any other line.
std::string h264PayloadType(std::string_view line) {
  if (!startsWith(line, "a=rtpmap:")) return {};
  line.remove_prefix(9);
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return {};
  std::string_view enc = line.substr(sp + 1);
  if (enc.size() < 5) return {};
  std::string name(enc.substr(0, 5));
  // The encoding name is matched in either case, folding ASCII letters only. The slash is part of
  // the comparison, so a longer name that merely begins with H264 does not match.
  for (char& c : name) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
  if (name != "H264/") return {};
  return std::string(line.substr(0, sp));
}

// The format parameters with packetization mode 1 and the offered profile; parameter sets of
// the real stream (another profile) are left to the stream itself.
std::string fixFmtp(std::string_view pt, std::string_view params) {
  std::string out = fmt::format("a=fmtp:{} ", pt);
  std::vector<std::string> kept;
  size_t pos = 0;
  // Empty parameters still take one round, which adds nothing. The last piece moves pos past the
  // size and ends the loop.
  while (pos <= params.size()) {
    size_t end = params.find(';', pos);
    if (end == std::string_view::npos) end = params.size();
    std::string_view p = params.substr(pos, end - pos);
    while (!p.empty() && p.front() == ' ') p.remove_prefix(1);
    size_t eq = p.find('=');
    // For a parameter without "=", eq is npos and the whole parameter is the key.
    std::string_view key = p.substr(0, eq);
    if (!p.empty() && key != "packetization-mode" && key != "profile-level-id" &&
        key != "sprop-parameter-sets" && key != "level-asymmetry-allowed") {
      // Only parameters not set or dropped here survive: for payload type 96,
      // "packetization-mode=0;max-fr=30" keeps "max-fr=30" behind the three fixed ones.
      kept.emplace_back(p);
    }
    pos = end + 1;
  }
  out += "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=";
  out += kOfferedProfileLevel;
  for (const auto& k : kept) out += ";" + k;
  return out;
}

}  // namespace

// Rewriting an already rewritten offer changes nothing more, which matters because CreateOffer
// applies this both before setting the local description and after reading it back.
std::string rewriteOffer(std::string_view sdp) {
  const std::vector<std::string> in = splitLines(sdp);
  std::vector<std::string> out;
  const std::string msid = fmt::format("{} {}", kStreamID, kTrackID);

  // Sections: the session part, then one per m= line.
  size_t i = 0;
  while (i < in.size() && !startsWith(in[i], "m=")) {
    if (startsWith(in[i], "a=msid-semantic")) {
      out.push_back(fmt::format("a=msid-semantic: WMS {}", kStreamID));
    } else {
      out.push_back(in[i]);
    }
    ++i;
  }
  while (i < in.size()) {
    size_t end = i + 1;
    while (end < in.size() && !startsWith(in[end], "m=")) ++end;
    const bool video = startsWith(in[i], "m=video");
    // Collected before any line is written, so a format line is recognised even when it stands
    // ahead of its rtpmap.
    std::set<std::string> h264;
    if (video) {
      for (size_t j = i; j < end; ++j) {
        if (auto pt = h264PayloadType(in[j]); !pt.empty()) h264.insert(pt);
      }
    }
    bool msidWritten = false;
    for (size_t j = i; j < end; ++j) {
      const std::string& line = in[j];
      if (!video) {
        out.push_back(line);
        continue;
      }
      // The first msid line is replaced and further ones are dropped, leaving one per video
      // section.
      if (startsWith(line, "a=msid:")) {
        if (!msidWritten) out.push_back("a=msid:" + msid);
        msidWritten = true;
        continue;
      }
      if (startsWith(line, "a=ssrc:")) {
        size_t sp = line.find(' ');
        if (sp != std::string::npos && startsWith(std::string_view(line).substr(sp + 1), "msid:")) {
          // "a=ssrc:7 msid:x y" keeps its source number and gets our stream and track ids; other
          // ssrc attributes pass unchanged.
          out.push_back(line.substr(0, sp) + " msid:" + msid);
          continue;
        }
      }
      if (startsWith(line, "a=fmtp:")) {
        std::string_view rest = std::string_view(line).substr(7);
        size_t sp = rest.find(' ');
        std::string pt(rest.substr(0, sp));
        if (h264.contains(pt)) {
          out.push_back(fixFmtp(pt, sp == std::string_view::npos ? "" : rest.substr(sp + 1)));
          continue;
        }
      }
      out.push_back(line);
      if (auto pt = h264PayloadType(line); !pt.empty()) {
        // A format line of its own right after the map when the offer had none.
        bool has = false;
        for (size_t k = i; k < end; ++k) {
          // Looks through the whole section, since the format line may come before the map. The
          // space after the number keeps payload type 9 from matching 96.
          if (startsWith(in[k], "a=fmtp:" + pt + " ")) has = true;
        }
        if (!has) out.push_back(fixFmtp(pt, ""));
      }
    }
    // A video section that came without an msid gets one at its end, so the track is named in
    // either case.
    if (video && !msidWritten) out.push_back("a=msid:" + msid);
    i = end;
  }
  std::string text;
  for (const auto& l : out) text += l + "\r\n";
  return text;
}

}  // namespace sd::rtc
