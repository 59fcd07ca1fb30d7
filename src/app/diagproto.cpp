/*
 * Serves a panel that shows sample numbers and resizes the window around it. A number request goes
 * from its binding to newDiagSampleNumber, which draws digits from the injected RandomSource and
 * has dammCheckDigit close them; an error at any of these stages goes back as the reply. Window
 * sizes are set through the sink's dispatch, not inside the binding.
 */
#include "app/diagproto.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "app/window_run.h"
#include "ui/page_calls.h"
#include "ui/webview.h"

namespace sd {

namespace {

// The Damm algorithm's quasigroup of order 10 (weakly totally anti-symmetric).
constexpr uint8_t kDamm[10][10] = {
    {0, 3, 1, 7, 5, 9, 8, 6, 4, 2}, {7, 0, 9, 2, 1, 5, 4, 8, 6, 3}, {4, 2, 0, 6, 8, 7, 1, 3, 5, 9},
    {1, 7, 5, 0, 9, 8, 3, 4, 2, 6}, {6, 1, 2, 3, 0, 4, 5, 9, 7, 8}, {3, 6, 7, 4, 2, 0, 9, 5, 8, 1},
    {5, 8, 6, 9, 7, 2, 0, 1, 3, 4}, {8, 9, 4, 5, 3, 6, 2, 0, 1, 7}, {9, 4, 3, 8, 6, 1, 7, 2, 0, 5},
    {2, 5, 8, 1, 4, 3, 6, 7, 9, 0},
};

}  // namespace

RandomSource secureRandom() {
  return [](std::span<uint8_t> buf) -> Status {
    size_t got = 0;
    while (got < buf.size()) {
      // getrandom may return fewer bytes than asked for, so the loop continues from what has
      // already arrived; a signal before any byte counts as a retry, not a failure.
      ssize_t n = getrandom(buf.data() + got, buf.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::strerror(errno));
      }
      got += static_cast<size_t>(n);
    }
    return {};
  };
}

Result<char> dammCheckDigit(std::string_view digits) {
  if (digits.empty()) return fail("damm: 空の列には検査数字を付けない");
  int interim = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail("damm: 数字以外を含む");
    // The running value picks the row and the digit the column. For "572" it goes 0 → 9 → 7 → 4,
    // so the check digit is '4'; running "5724" through the table ends at 0.
    interim = kDamm[interim][c - '0'];
  }
  return static_cast<char>('0' + interim);
}

Result<std::string> newDiagSampleNumber(int length, const RandomSource& random) {
  if (length != 9 && length != 7)
    return fail(fmt::format("diagproto: 桁数は 9 か 7 に限る（{}）", length));
  std::string number;
  // Bytes of 250 and above are redrawn so every digit is equally likely.
  while (number.size() < static_cast<size_t>(length - 1)) {
    uint8_t buf[16];
    if (auto st = random(buf); !st) {
      return fail(Error::wrap("diagproto: 乱数を作れませんでした", st.error()));
    }
    for (uint8_t b : buf) {
      // 250 is 25 × 10. Keeping 250 to 255 would give the digits 0 to 5 a 26th matching byte and
      // the others only 25.
      if (b >= 250) continue;
      if (number.size() == static_cast<size_t>(length - 1)) break;
      number.push_back(static_cast<char>('0' + b % 10));
    }
  }
  auto check = dammCheckDigit(number);
  if (!check) return fail(check.error());
  number.push_back(*check);
  return number;
}

void bindDiagProto(WebView& w, int winH, std::shared_ptr<uiSink> ui, RandomSource random) {
  // The resize callbacks hold this raw pointer, so the WebView must outlive whatever they have
  // queued.
  WebView* wp = &w;
  w.bind("goGetDiagProto", [ui](const nlohmann::json&, BindingReply reply) {
    ui->eval(page::applyDiagProto(true));
    reply(nullptr);
  });
  w.bind("goDiagProtoOpen", [ui, wp](const nlohmann::json&, BindingReply reply) {
    ui->dispatch([wp] { wp->setSize(kDiagPanelWidth, kDiagPanelHeight, SizeHint::fixed); });
    reply(nullptr);
  });
  w.bind("goDiagProtoClosed", [ui, wp, winH](const nlohmann::json&, BindingReply reply) {
    ui->dispatch([wp, winH] { wp->setSize(kWindowWidth, winH, SizeHint::fixed); });
    reply(nullptr);
  });
  w.bind("goDiagProtoNumber",
         [random = std::move(random)](const nlohmann::json& args, BindingReply reply) {
           if (args.empty() || !args[0].is_number_integer()) {
             reply(fail("diagproto: 桁数が数値ではありません"));
             return;
           }
           auto n = args[0].get<int64_t>();
           // Checked at 64 bits, before the cast below: 4294967305 would narrow to 9 and pass the
           // check in newDiagSampleNumber.
           if (n != 9 && n != 7) {
             reply(fail(fmt::format("diagproto: 桁数は 9 か 7 に限る（{}）", n)));
             return;
           }
           auto number = newDiagSampleNumber(static_cast<int>(n), random);
           if (!number) {
             reply(fail(number.error()));
             return;
           }
           reply(nlohmann::json(*number));
         });
}

}  // namespace sd
