// The relay's join acknowledgement and the join itself: ParseJoinAck accepts exactly the
// two-byte answers 01 00 and 01 01 and explains every refusal; a join made from the input's
// token and attempt id lays them out with their lengths and nothing else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "relay/relay_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace sd::relaystream;
  auto ack = ParseJoinAck(std::span<const uint8_t>(data, size));
  const bool good = size == 2 && data[0] == 1 && data[1] <= 1;
  SD_CHECK(ack.has_value() == good, "only 01 00 and 01 01 are acknowledgements");
  if (ack) {
    SD_CHECK(*ack == (data[1] == 1), "01 01 accepts and 01 00 refuses");
  } else {
    SD_CHECK(!ack.error().message().empty(), "a refused acknowledgement has an error text");
  }

  // The first byte splits the rest into a token and an attempt id.
  if (size == 0) return 0;
  const size_t cut = std::min<size_t>(data[0], size - 1);
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string_view token = rest.substr(0, cut), attempt = rest.substr(cut);
  auto join = MarshalJoin(kVersion, kRoleDevice, token, attempt);
  SD_CHECK(join.has_value() == (!token.empty() && !attempt.empty()),
           "a join needs a token and an attempt id");
  if (!join) return 0;
  const auto& j = *join;
  SD_CHECK(j.size() == 6 + token.size() + attempt.size(), "a join is 6 + n + m bytes");
  SD_CHECK(j[0] == 1 && j[1] == 1, "version 1, device role");
  SD_CHECK(((size_t(j[2]) << 8) | j[3]) == token.size(), "the token's length");
  SD_CHECK(std::string_view(reinterpret_cast<const char*>(j.data() + 4), token.size()) == token,
           "the token's bytes");
  const size_t at = 4 + token.size();
  SD_CHECK(((size_t(j[at]) << 8) | j[at + 1]) == attempt.size(), "the attempt id's length");
  SD_CHECK(
      std::string_view(reinterpret_cast<const char*>(j.data() + at + 2), attempt.size()) == attempt,
      "the attempt id's bytes");
  return 0;
}
