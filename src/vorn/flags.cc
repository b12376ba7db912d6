/*
 * Converts command-line arguments into typed values, which callers read through the pointers they
 * got when defining each flag. All flags have to be defined before Parse, because an unknown name
 * is an error. Parse splits each argument into name and value, looks the name up in flags_ and
 * leaves the conversion to Set; either one fills error_ before reporting a failure. Usage lists
 * the same map and the default texts recorded at definition.
 */
#include "vorn/flags.h"

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

#include "common/format.h"

namespace vorn::app {

// A variable set to an empty text gives the same result as one that is not set.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Only these exact spellings count, so "yes" or "tRUE" fails. `out` is left untouched on failure.
bool ParseBool(const std::string& t, bool* out) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* v : kTrue)
    if (t == v) return *out = true, true;
  for (const char* v : kFalse)
    if (t == v) return *out = false, true;
  return false;
}

// The value has its own heap allocation, so the returned pointer still holds after the Flag is
// moved into the map. Define each name once: a second definition replaces the entry and frees the
// value the first pointer refers to.
std::string* FlagSet::String(const std::string& name, std::string def, std::string help, bool hide_default) {
  Flag f;
  f.name = name;
  f.help = std::move(help);
  // Copied here because `def` is moved into the value two lines further down.
  f.def_text = def;
  f.hide_default = hide_default;
  f.s = std::make_unique<std::string>(std::move(def));
  std::string* p = f.s.get();
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string help) {
  Flag f;
  f.name = name;
  f.is_bool = true;
  f.help = std::move(help);
  f.def_text = def ? "true" : "false";
  f.b = std::make_unique<bool>(def);
  bool* p = f.b.get();
  flags_[name] = std::move(f);
  return p;
}

std::uint64_t* FlagSet::Uint(const std::string& name, std::uint64_t def, std::string help) {
  Flag f;
  f.name = name;
  f.is_uint = true;
  f.help = std::move(help);
  // Zero is recorded as an empty text, which Usage takes as no default to show; Duration does the
  // same.
  f.def_text = def == 0 ? "" : std::to_string(def);
  f.u = std::make_unique<std::uint64_t>(def);
  std::uint64_t* p = f.u.get();
  flags_[name] = std::move(f);
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def, std::string help) {
  Flag f;
  f.name = name;
  f.is_duration = true;
  f.help = std::move(help);
  f.def_text = def == std::chrono::nanoseconds::zero() ? "" : FormatDuration(def);
  f.d = std::make_unique<std::chrono::nanoseconds>(def);
  std::chrono::nanoseconds* p = f.d.get();
  flags_[name] = std::move(f);
  return p;
}

bool FlagSet::WasSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.was_set;
}

// Only the value pointer matching the flag's kind is allocated, so the kind tests must come before
// the text case at the end. On failure the stored value keeps its previous content.
bool FlagSet::Set(Flag& f, const std::string& value) {
  f.was_set = true;
  if (f.is_uint) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // The number must take up the whole text: "10x" stops early and "-1" has no digits for an
    // unsigned parse, so both are parse errors, while 18446744073709551616 is reported as out of
    // range.
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) {
      error_ = fmt::format("invalid value {} for flag -{}: {}", Quote(value), f.name,
                           ec == std::errc::result_out_of_range ? "value out of range" : "parse error");
      return false;
    }
    *f.u = v;
    return true;
  }
  if (f.is_duration) {
    auto d = ParseDuration(value);
    if (!d) {
      error_ = fmt::format("invalid value {} for flag -{}: parse error", Quote(value), f.name);
      return false;
    }
    *f.d = *d;
    return true;
  }
  if (f.is_bool) {
    bool v;
    if (!ParseBool(value, &v)) {
      error_ = fmt::format("invalid boolean value {} for -{}: parse error", Quote(value), f.name);
      return false;
    }
    *f.b = v;
    return true;
  }
  *f.s = value;
  return true;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args) {
  std::size_t i = 0;
  bool stopped_at_word = false;
  // The boolean flag given without "=" just before the current argument.
  std::string bare_bool;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a word, not a flag.
    if (arg.size() < 2 || arg[0] != '-') {
      stopped_at_word = true;
      break;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the flags
        // Steps past the "--" so that it does not end up in rest_.
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      error_ = "bad flag syntax: " + arg;
      return Outcome::kError;
    }
    bool has_value = false;
    std::string value;
    // Splits at the first "=" only: "--a=b=c" gives name "a" and value "b=c". "--a=" supplies an
    // empty value and does not take the next argument.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Reached only when no flag of that name is defined, so a program can define its own "help"
      // or "h".
      if (name == "help" || name == "h") return Outcome::kHelp;
      error_ = "flag provided but not defined: -" + name;
      return Outcome::kError;
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A boolean never takes the next argument as its value; that word ends the flags and is
      // judged after the loop.
      if (!Set(f, has_value ? value : "true")) return Outcome::kError;
      bare_bool = has_value ? "" : arg;
      continue;
    }
    bare_bool.clear();
    if (!has_value) {
      if (i + 1 >= args.size()) {
        error_ = "flag needs an argument: -" + name;
        return Outcome::kError;
      }
      // The next argument is taken as it stands, even if it begins with a dash: "--addr --x" sets
      // addr to "--x".
      value = args[++i];
    }
    if (!Set(f, value)) return Outcome::kError;
  }
  rest_.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  // A word that ends the flags by mistake (the value of a boolean given as
  // a separate argument, "--pop-enforce 0 --addr ...") would silently drop
  // every flag after it; such a command line is refused instead. After an
  // explicit "--" the rest is left alone as asked.
  if (stopped_at_word) {
    // Starts at 1 because rest_[0] is the word that stopped parsing. For "--pop-enforce 0 --addr
    // x" the rest is "0", "--addr", "x", and "--addr" is reported.
    for (std::size_t j = 1; j < rest_.size(); ++j) {
      if (rest_[j].starts_with('-')) {
        error_ = fmt::format(
            "{}: flag {} after the argument {} would be ignored; flags end at the first argument that is not a "
            "flag (give a boolean's value with \"=\", as in --pop-enforce=false)",
            program_, Quote(rest_[j]), Quote(rest_[0]));
        return Outcome::kError;
      }
    }
    // The value of a boolean given as a separate word, last on the line
    // ("--pop-enforce false"): the flag would be true and the word ignored.
    if (!bare_bool.empty()) {
      error_ = fmt::format(
          "{}: argument {} after the flag {} would be ignored; flags end at the first argument that is not a "
          "flag (give a boolean's value with \"=\", as in --pop-enforce=false)",
          program_, Quote(rest_[0]), Quote(bare_bool));
      return Outcome::kError;
    }
  }
  return Outcome::kOk;
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", program_);
  for (const auto& [name, f] : flags_) {  // std::map: alphabetical
    out += "  -" + name;
    if (f.is_uint) out += " uint";
    else if (f.is_duration) out += " duration";
    else if (!f.is_bool) out += " string";
    // A one-letter boolean has its help on the same line; other flags have it on the next.
    out += name.size() == 1 && f.is_bool ? "\t" : "\n    \t";
    std::string help = f.help;
    // The replacement is six characters long and begins with a newline itself; stepping over it
    // keeps the search from finding that newline again forever.
    for (std::size_t p = 0; (p = help.find('\n', p)) != std::string::npos; p += 6) help.replace(p, 1, "\n    \t");
    out += help;
    // An empty default text is left out, as is a boolean's "false"; text defaults are quoted,
    // numbers and durations are not.
    if (!f.hide_default) {
      if (f.is_bool && f.def_text == "true") out += " (default true)";
      else if (f.is_uint && !f.def_text.empty()) out += " (default " + f.def_text + ")";
      else if (f.is_duration && !f.def_text.empty()) out += " (default " + f.def_text + ")";
      else if (!f.is_bool && !f.def_text.empty()) out += " (default " + Quote(f.def_text) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace vorn::app
