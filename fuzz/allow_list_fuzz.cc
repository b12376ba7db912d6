// The allow-list parser behind --allow-keys: it reads a file that an
// operator's tooling writes, so any bytes at all.
//
// Input: the file's text.
//
// Checked: a text is accepted or refused, never more; a refusal reads
// "allow-keys fuzz:LINE: ..." with a LINE that exists in the text; an
// accepted list is sorted and without repeats, holds each of its keys,
// and is the same list when written back out one hex key per line (with
// CR LF line ends and a comment after each key) and parsed again.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

#include "check.h"
#include "relay/admission/allow_list.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto list = relay::ParseAllowList(text, "fuzz");
  if (!list) {
    constexpr std::string_view kPrefix = "allow-keys fuzz:";
    const std::string& msg = list.error().message();
    FUZZ_CHECK(msg.starts_with(kPrefix));
    std::size_t line = 0;
    auto [p, ec] = std::from_chars(msg.data() + kPrefix.size(), msg.data() + msg.size(), line);
    FUZZ_CHECK(ec == std::errc() && std::string_view(p).starts_with(": "));
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    FUZZ_CHECK(line >= 1 && line <= lines);
    return 0;
  }
  const auto& keys = list->keys();
  FUZZ_CHECK(std::adjacent_find(keys.begin(), keys.end(), [](auto& a, auto& b) { return !(a < b); }) == keys.end());
  std::string out;
  for (const auto& k : keys) {
    FUZZ_CHECK(list->Contains(k));
    for (auto b : k) out += fmt::format("{:02x}", b);
    out += " # again\r\n";
  }
  auto again = relay::ParseAllowList(out, "fuzz");
  FUZZ_CHECK(again.has_value() && again->keys() == keys);
  return 0;
}
