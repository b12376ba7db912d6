// The relay's command line: the eight settings as the program defines them,
// parsed from arguments.
//
// Input: the arguments, separated by NUL bytes.
//
// Checked: an error is one of the parser's messages; help is asked for by
// an argument naming h or help; a successful parse leaves a suffix of the
// arguments alone, starting after "--" or at an argument that is not a
// flag (and then holding no further argument that begins with "-", which
// is refused with "vorn: flag ... would be ignored"), and parsing the settings it produced, written back as
// "--name=value", gives the same settings. The usage listing never shows
// the proof-of-possession key given in the environment.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "check.h"
#include "vorn/flags.h"
#include "vorn/run.h"

namespace {

using namespace vorn::app;

constexpr const char* kSecretKey = "c2VjcmV0IGtleSB0ZXh0IG5vdCBmb3IgdXNhZ2U=";

struct Values {
  std::string addr, cert, key, metrics_addr, pop_key, region_id, stun_listen;
  bool pop_enforce;
  bool operator==(const Values&) const = default;
};

Values Read(const Settings& s) {
  return {*s.addr, *s.tls.cert, *s.tls.key, *s.metrics_addr, *s.pop_key, *s.region_id, *s.stun_listen, *s.pop_enforce};
}

bool NamesHelp(const std::string& arg) {
  std::string_view name(arg);
  if (!name.starts_with('-')) return false;
  name.remove_prefix(name.starts_with("--") ? 2 : 1);
  name = name.substr(0, name.find('='));
  return name == "h" || name == "help";
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("VORN_POP_KEY", kSecretKey, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty()) {
    for (;;) {
      std::size_t i = in.find('\0');
      args.emplace_back(in.substr(0, i));
      if (i == std::string_view::npos) break;
      in.remove_prefix(i + 1);
    }
  }

  FlagSet flags("vorn");
  Settings s = DefineFlags(flags);
  FUZZ_CHECK(*s.pop_key == kSecretKey);
  FlagSet::Outcome outcome = flags.Parse(args);
  FUZZ_CHECK(flags.Usage().find(kSecretKey) == std::string::npos);

  switch (outcome) {
    case FlagSet::Outcome::kError: {
      const std::string& e = flags.error();
      FUZZ_CHECK(e.starts_with("bad flag syntax: -") || e.starts_with("flag provided but not defined: -") ||
                 e.starts_with("flag needs an argument: -") || e.starts_with("invalid boolean value ") ||
                 e.starts_with("invalid value ") || e.starts_with("vorn: flag \"") ||
                 e.starts_with("vorn: argument \""));
      if (e.starts_with("vorn: argument \"")) {
        // Only for a word after a boolean flag given without "=".
        FUZZ_CHECK(!flags.rest().empty());
      }
      if (e.starts_with("vorn: flag \"")) {
        // Only for an argument beginning with "-" after a word that is not
        // a flag (which may also be a flag's value: the parser knows which).
        bool stray = false;
        for (std::size_t i = 0; i + 1 < args.size() && !stray; ++i) {
          if (args[i].size() >= 2 && args[i][0] == '-') continue;
          for (std::size_t j = i + 1; j < args.size(); ++j) stray = stray || args[j].starts_with('-');
        }
        FUZZ_CHECK(stray);
      }
      return 0;
    }
    case FlagSet::Outcome::kHelp: {
      bool asked = false;
      for (const std::string& a : args) asked = asked || NamesHelp(a);
      FUZZ_CHECK(asked);
      return 0;
    }
    case FlagSet::Outcome::kOk:
      break;
  }

  const auto& rest = flags.rest();
  FUZZ_CHECK(rest.size() <= args.size());
  const std::size_t parsed = args.size() - rest.size();
  FUZZ_CHECK(std::equal(rest.begin(), rest.end(), args.begin() + static_cast<long>(parsed)));
  if (!rest.empty()) {
    const std::string& first = rest.front();
    const bool after_double_dash = parsed > 0 && args[parsed - 1] == "--";
    FUZZ_CHECK(after_double_dash || first.size() < 2 || first[0] != '-');
    // What a stray word leaves behind holds nothing that looks like a flag.
    if (!after_double_dash) {
      for (std::size_t j = 1; j < rest.size(); ++j) FUZZ_CHECK(!rest[j].starts_with('-'));
    }
  }

  Values got = Read(s);
  std::vector<std::string> canonical = {
      "--addr=" + got.addr,           "--tls-cert=" + got.cert,           "--tls-key=" + got.key,
      "--metrics-addr=" + got.metrics_addr, "--pop-key=" + got.pop_key, "--region-id=" + got.region_id,
      "--stun-listen=" + got.stun_listen, got.pop_enforce ? "--pop-enforce" : "--pop-enforce=false"};
  FlagSet again("vorn");
  Settings s2 = DefineFlags(again);
  FUZZ_CHECK(again.Parse(canonical) == FlagSet::Outcome::kOk);
  FUZZ_CHECK(again.rest().empty());
  FUZZ_CHECK(Read(s2) == got);
  return 0;
}
