// Damm check digits and the diagnostic sample numbers.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "app/diagproto.h"

namespace sd {
namespace {

TEST(DiagProto, DammCheckDigits) {
  struct Case {
    std::string digits;
    std::string result;  // the digit, or the error text
  };
  std::vector<Case> cases = {
      {"572", "4"},
      {"12345678", "6"},
      {"5724", "0"},  // a number with its check digit checks to 0
      {"0", "0"},
      {"0000000", "0"},
      {"", "damm: 空の列には検査数字を付けない"},
      {"12a4", "damm: 数字以外を含む"},
      {"１２３", "damm: 数字以外を含む"},  // full-width digits are not ASCII digits
      {"12 3", "damm: 数字以外を含む"},
  };
  for (const auto& c : cases) {
    auto r = dammCheckDigit(c.digits);
    std::string got = r ? std::string(1, *r) : r.error().message();
    EXPECT_EQ(got, c.result) << c.digits;
  }
}

TEST(DiagProto, DammCatchesEverySingleDigitErrorAndAdjacentSwap) {
  std::string base = "30482917";
  std::string full = base + *dammCheckDigit(base);
  for (size_t i = 0; i < full.size(); ++i) {
    for (char d = '0'; d <= '9'; ++d) {
      if (d == full[i]) continue;
      std::string wrong = full;
      wrong[i] = d;
      EXPECT_NE(*dammCheckDigit(wrong), '0') << wrong;
    }
    if (i + 1 < full.size() && full[i] != full[i + 1]) {
      std::string swapped = full;
      std::swap(swapped[i], swapped[i + 1]);
      EXPECT_NE(*dammCheckDigit(swapped), '0') << swapped;
    }
  }
}

TEST(DiagProto, SampleNumbersHaveTheirLengthAndAValidCheckDigit) {
  for (int len : {9, 7}) {
    for (int i = 0; i < 200; ++i) {
      auto n = newDiagSampleNumber(len, secureRandom());
      ASSERT_TRUE(n) << n.error().message();
      ASSERT_EQ(n->size(), static_cast<size_t>(len));
      EXPECT_EQ(dammCheckDigit(*n).value(), '0') << *n;
    }
  }
}

TEST(DiagProto, OtherLengthsAreRefused) {
  for (int len : {8, 0, -1, 10, 6}) {
    auto n = newDiagSampleNumber(len, secureRandom());
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), fmt::format("diagproto: 桁数は 9 か 7 に限る（{}）", len));
  }
}

TEST(DiagProto, DigitsComeUniformlyFromTheRandomBytes) {
  // Bytes 250..255 would favour 0..5: they are drawn again. The source hands out a fixed
  // sequence, so the digits are known.
  std::vector<uint8_t> seq = {255, 250, 7, 251, 19, 249, 123, 252, 44, 99, 0};
  size_t pos = 0;
  RandomSource src = [&](std::span<uint8_t> buf) -> Status {
    for (auto& b : buf) b = seq[pos++ % seq.size()];
    return {};
  };
  auto n = newDiagSampleNumber(7, src);
  ASSERT_TRUE(n);
  // 255, 250 skipped; 7; 251 skipped; 19, 249, 123; 252 skipped; 44, 99.
  EXPECT_EQ(n->substr(0, 6), "799349");
  EXPECT_EQ(dammCheckDigit(*n).value(), '0');

  // A failing source is reported with its cause.
  auto bad =
      newDiagSampleNumber(9, [](std::span<uint8_t>) -> Status { return fail("no entropy"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "diagproto: 乱数を作れませんでした: no entropy");
}

TEST(DiagProto, AllDigitsAppear) {
  std::array<int, 10> seen{};
  for (int i = 0; i < 300; ++i) {
    auto n = newDiagSampleNumber(9, secureRandom());
    ASSERT_TRUE(n);
    for (size_t k = 0; k + 1 < n->size(); ++k) seen[(*n)[k] - '0']++;
  }
  for (int d = 0; d < 10; ++d) EXPECT_GT(seen[d], 0) << d;
}

}  // namespace
}  // namespace sd
