/*
 * Turns kernel text files under /proc and glibc's allocator counters into metric families.
 * Describe announces names, help and labels for registration; Collect runs at scrape time and
 * appends snapshots to the caller's vector. Data goes from ReadFile through Fields or LineValue,
 * which cut out one field, to ParseUint; an empty optional passed up from any of them leaves the
 * family concerned out. The collectors hold no mutable state and read their sources afresh at each
 * Collect.
 */
#include "metrics/collectors.h"

#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/version.h"

namespace vorn::metrics {

namespace {

#if defined(__clang__)
// Clang defines __GNUC__ as well, so its branch has to come first; otherwise a clang build would
// be labelled gcc.
constexpr const char* kCompiler = "clang " __clang_version__;
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc " __VERSION__;
#else
constexpr const char* kCompiler = "unknown";
#endif

// Reads to the end of the stream without asking for a size, because files under /proc report a
// size of 0. An empty file gives an empty string; a failed open or read gives nullopt.
std::optional<std::string> ReadFile(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

// The whole string must be decimal digits that fit 64 bits: "42" gives 42, while "", "-1", "42 kB"
// and an overflowing number give nullopt. OpenFds relies on this to pass over the entries "." and
// "..".
std::optional<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Runs of blanks count as one separator, and blanks at either end add no empty field. The views
// point into s, so its buffer must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// The value after "key" on the line that begins with it, in a file of
// "key value ..." lines.
std::optional<std::string_view> LineValue(std::string_view text, std::string_view key) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    // The first line with this prefix decides, even when nothing follows the key there. The match
    // is a plain prefix, so a key that must be a whole word carries its delimiter, as "btime " and
    // "Threads:" do.
    if (line.starts_with(key)) {
      auto f = Fields(line.substr(key.size()));
      if (!f.empty()) return f[0];
      return std::nullopt;
    }
    pos = end + 1;
  }
  return std::nullopt;
}

// A soft limit from /proc/self/limits; "unlimited" is the largest value.
std::optional<double> SoftLimit(std::string_view limits, std::string_view name) {
  // The limit's name holds blanks itself, so it is matched as a prefix; the soft limit is the
  // first field after it. "Max open files  1024  4096  files" gives 1024.
  auto v = LineValue(limits, name);
  if (!v) return std::nullopt;
  // A double cannot hold 2^64 - 1 exactly; the value becomes 2^64, about 1.8e19.
  if (*v == "unlimited") return static_cast<double>(std::numeric_limits<std::uint64_t>::max());
  auto n = ParseUint(*v);
  if (!n) return std::nullopt;
  return static_cast<double>(*n);
}

std::optional<double> OpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  // The directory stream has a descriptor of its own that shows up in the listing; it is left out
  // of the count.
  int own = ::dirfd(dir);
  double n = 0;
  while (dirent* e = ::readdir(dir)) {
    auto fd = ParseUint(e->d_name);
    if (fd && static_cast<int>(*fd) != own) ++n;
  }
  ::closedir(dir);
  return n;
}

Sample One(double v) { return Sample{{}, v}; }

Desc Plain(std::string name, std::string help) { return Desc{std::move(name), std::move(help), {}}; }

class ProcessCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    return {Plain("process_cpu_seconds_total", kCpuHelp),
            Plain("process_open_fds", kOpenFdsHelp),
            Plain("process_max_fds", kMaxFdsHelp),
            Plain("process_virtual_memory_bytes", kVsizeHelp),
            Plain("process_virtual_memory_max_bytes", kMaxVsizeHelp),
            Plain("process_resident_memory_bytes", kRssHelp),
            Plain("process_start_time_seconds", kStartHelp)};
  }

  Error Collect(std::vector<FamilySnapshot>& out) const override {
    if (auto stat = ReadFile("/proc/self/stat")) {
      // The command name in parentheses may hold blanks: fields are counted
      // from the last ')'; the first one after it is field 3 (state).
      size_t close = stat->rfind(')');
      if (close != std::string::npos) {
        auto f = Fields(std::string_view(*stat).substr(close + 1));
        // Takes a field number as proc(5) counts it; f starts at field 3, so field(14) reads
        // f[11]. n must be at least 3, since the subtraction is unsigned.
        auto field = [&](size_t n) -> std::optional<std::uint64_t> {
          if (n - 3 >= f.size()) return std::nullopt;
          return ParseUint(f[n - 3]);
        };
        // sysconf returns -1 on failure; the "> 0" tests below then drop the families that need
        // the unit.
        const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
        const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
        auto utime = field(14), stime = field(15), start = field(22), vsize = field(23), rss = field(24);
        if (utime && stime && ticks > 0) {
          out.push_back({"process_cpu_seconds_total", kCpuHelp, Type::kCounter,
                         {One(static_cast<double>(*utime + *stime) / ticks)}});
        }
        if (vsize) out.push_back({"process_virtual_memory_bytes", kVsizeHelp, Type::kGauge, {One(*vsize)}});
        // The kernel gives rss in pages but vsize in bytes, so only rss is multiplied.
        if (rss && page > 0) {
          out.push_back({"process_resident_memory_bytes", kRssHelp, Type::kGauge, {One(*rss * page)}});
        }
        // The start time counts ticks since boot, so the boot time is added to reach the epoch:
        // btime 1700000000 and 12345 ticks at 100 a second give 1700000123.45.
        if (start && ticks > 0) {
          if (auto boot = BootTime()) {
            out.push_back({"process_start_time_seconds", kStartHelp, Type::kGauge,
                           {One(*boot + static_cast<double>(*start) / ticks)}});
          }
        }
      }
    }
    if (auto fds = OpenFds()) out.push_back({"process_open_fds", kOpenFdsHelp, Type::kGauge, {One(*fds)}});
    if (auto limits = ReadFile("/proc/self/limits")) {
      if (auto v = SoftLimit(*limits, "Max open files")) {
        out.push_back({"process_max_fds", kMaxFdsHelp, Type::kGauge, {One(*v)}});
      }
      if (auto v = SoftLimit(*limits, "Max address space")) {
        out.push_back({"process_virtual_memory_max_bytes", kMaxVsizeHelp, Type::kGauge, {One(*v)}});
      }
    }
    return {};
  }

 private:
  static std::optional<double> BootTime() {
    auto stat = ReadFile("/proc/stat");
    if (!stat) return std::nullopt;
    auto v = LineValue(*stat, "btime ");
    if (!v) return std::nullopt;
    auto n = ParseUint(*v);
    if (!n) return std::nullopt;
    return static_cast<double>(*n);
  }

  static constexpr const char* kCpuHelp = "Total user and system CPU time spent in seconds.";
  static constexpr const char* kOpenFdsHelp = "Number of open file descriptors.";
  static constexpr const char* kMaxFdsHelp = "Maximum number of open file descriptors.";
  static constexpr const char* kVsizeHelp = "Virtual memory size in bytes.";
  static constexpr const char* kMaxVsizeHelp = "Maximum amount of virtual memory available in bytes.";
  static constexpr const char* kRssHelp = "Resident memory size in bytes.";
  static constexpr const char* kStartHelp = "Start time of the process since unix epoch in seconds.";
};

class RuntimeCollector final : public Collector {
 public:
  std::vector<Desc> Describe() const override {
    return {Plain("cxx_runtime_heap_inuse_bytes", kInuseHelp),
            Plain("cxx_runtime_heap_free_bytes", kFreeHelp),
            Plain("cxx_runtime_threads", kThreadsHelp),
            Desc{"cxx_runtime_build_info", kBuildHelp, {"compiler", "version"}}};
  }

  Error Collect(std::vector<FamilySnapshot>& out) const override {
    // Large blocks that the allocator maps on their own are counted in hblkhd and not in uordblks,
    // so bytes in use are the sum of both.
    struct mallinfo2 mi = ::mallinfo2();
    out.push_back({"cxx_runtime_heap_inuse_bytes", kInuseHelp, Type::kGauge,
                   {One(static_cast<double>(mi.uordblks + mi.hblkhd))}});
    out.push_back({"cxx_runtime_heap_free_bytes", kFreeHelp, Type::kGauge, {One(static_cast<double>(mi.fordblks))}});
    if (auto status = ReadFile("/proc/self/status")) {
      if (auto v = LineValue(*status, "Threads:")) {
        if (auto n = ParseUint(*v)) {
          out.push_back({"cxx_runtime_threads", kThreadsHelp, Type::kGauge, {One(static_cast<double>(*n))}});
        }
      }
    }
    out.push_back({"cxx_runtime_build_info", kBuildHelp, Type::kGauge,
                   {Sample{{{"compiler", kCompiler}, {"version", std::string(kVersion)}}, 1}}});
    return {};
  }

 private:
  static constexpr const char* kInuseHelp = "Number of heap bytes allocated and still in use.";
  static constexpr const char* kFreeHelp = "Number of heap bytes held by the allocator but not in use.";
  static constexpr const char* kThreadsHelp = "Number of OS threads in the process.";
  static constexpr const char* kBuildHelp =
      "A metric with a constant '1' value labeled by the program version and the compiler that built it.";
};

}  // namespace

std::shared_ptr<const Collector> NewRuntimeCollector() { return std::make_shared<RuntimeCollector>(); }

std::shared_ptr<const Collector> NewProcessCollector() { return std::make_shared<ProcessCollector>(); }

void Init() {
  // This order is the order in which Gather runs the collectors; its result is sorted by family
  // name.
  MustRegister(NewRuntimeCollector());
  MustRegister(NewProcessCollector());
}

}  // namespace vorn::metrics
