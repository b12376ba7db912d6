/*
 * Works out a number of event loops from a CPU count and the tightest CPU quota among the
 * process's cgroup directories. EventLoopsUnder reads two /proc tables, FindCgroupCpuDirs turns
 * their text into directories, the quota parsers turn each directory's files into a number of
 * CPUs, and LoopsFor rounds and clamps the result. A quota file that cannot be read or parsed
 * counts as no limit for its directory, so a count comes out in every case. The text parsers touch
 * no files and keep no state.
 */
#include "vorn/event_loops.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "asio/io_pool.h"
#include "common/file.h"
#include "metrics/registry.h"

namespace vorn::app {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The whole trimmed text has to be one decimal number: "-1\n" gives -1, while "12 34", "5x" and an
// empty text give nothing, as does a value beyond long long.
std::optional<long long> ParseInt(std::string_view s) {
  s = Trim(s);
  long long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so n separators give n + 1 pieces and a text ending in a newline yields a
// last empty line, which the callers' field checks skip. The pieces are views into `s` and must
// not outlive its text.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// Compares whole items, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
bool HasToken(std::string_view list, std::string_view token) {
  for (std::string_view t : Split(list, ','))
    if (t == token) return true;
  return false;
}

// Joins a mount point and a group path below the mount's root; nothing
// when the group lies outside what is mounted there.
std::optional<std::string> Below(std::string_view mount_point, std::string_view mount_root, std::string_view group) {
  if (mount_root != "/") {
    if (!group.starts_with(mount_root)) return std::nullopt;
    group.remove_prefix(mount_root.size());
    // The prefix has to end at a path boundary: under root "/a", group "/a/b" leaves "/b" and
    // passes, while "/ab" leaves "b" and is refused.
    if (!group.empty() && group.front() != '/') return std::nullopt;
  }
  std::string dir(mount_point);
  while (!group.empty() && group.front() == '/') group.remove_prefix(1);
  while (!group.empty() && group.back() == '/') group.remove_suffix(1);
  // Group "/" is empty by now and gives the mount point itself, with no trailing slash for UpTo to
  // trip over.
  if (!group.empty()) {
    dir.push_back('/');
    dir.append(group.data(), group.size());
  }
  return dir;
}

// The group's directory and each parent up to and including the mount
// point.
std::vector<std::string> UpTo(std::string dir, const std::string& mount_point) {
  // For mount point "/m" and directory "/m/a/b" this gives "/m/a/b", "/m/a" and "/m"; the last cut
  // falls exactly at the mount point's length, which ends the loop.
  std::vector<std::string> out{dir};
  while (dir.size() > mount_point.size()) {
    size_t slash = dir.rfind('/');
    if (slash == std::string::npos || slash < mount_point.size()) break;
    dir.resize(slash);
    out.push_back(dir);
  }
  if (out.back() != mount_point) out.push_back(mount_point);
  return out;
}

// Files of /proc and of the cgroup file system report size 0 or a
// placeholder and can be larger than a page (mountinfo under systemd's
// sandboxing or in a container is tens of KiB): read to the end, uncapped.
std::expected<std::string, Error> ReadKernelFile(const std::string& path) {
  return ReadWholeFile(path, std::numeric_limits<std::size_t>::max() / 2);
}

// Drops the reason for a failure; a missing quota file is an ordinary case for the callers.
std::optional<std::string> Read(const std::string& path) {
  auto text = ReadKernelFile(path);
  if (!text) return std::nullopt;
  return *text;
}

metrics::Gauge& Gauge() {
  static metrics::Gauge& g = metrics::MustNewGauge(
      {.name = "qel_vorn_event_loops",
       .help = "Event loops (threads serving clients) the relay runs: --event-loops, else the CPUs of the affinity "
               "mask capped by the cgroup CPU quota."});
  return g;
}

}  // namespace

// "150000 100000" gives 1.5 CPUs. Values of zero or below give nothing, which also keeps the
// division from meeting a zero period.
std::optional<double> ParseCpuMax(std::string_view text) {
  auto fields = Split(Trim(text), ' ');
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  auto quota = ParseInt(fields[0]);
  auto period = ParseInt(fields[1]);
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<double> ParseCfsQuota(std::string_view quota_text, std::string_view period_text) {
  auto quota = ParseInt(quota_text);
  auto period = ParseInt(period_text);
  // The v1 "no limit" value of -1 is caught here by the test for a quota of zero or below.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  return static_cast<double>(*quota) / static_cast<double>(*period);
}

std::optional<CgroupCpuDirs> FindCgroupCpuDirs(std::string_view proc_cgroup, std::string_view mountinfo) {
  // "<id>:<controllers>:<path>" per line; v2 is "0::<path>".
  std::optional<std::string> v1_group, v2_group;
  for (std::string_view line : Split(proc_cgroup, '\n')) {
    // Only the first two colons separate fields, so a path may contain colons itself.
    size_t a = line.find(':');
    size_t b = a == std::string_view::npos ? a : line.find(':', a + 1);
    if (b == std::string_view::npos) continue;
    std::string_view controllers = line.substr(a + 1, b - a - 1);
    std::string_view path = line.substr(b + 1);
    if (line.substr(0, a) == "0" && controllers.empty()) {
      v2_group = std::string(path);
    } else if (HasToken(controllers, "cpu")) {
      v1_group = std::string(path);
    }
  }
  // "<id> <parent> <dev> <root> <mount point> <options> [optional...] -
  // <type> <source> <super options>" per line.
  std::optional<CgroupCpuDirs> v2;
  for (std::string_view line : Split(mountinfo, '\n')) {
    auto f = Split(line, ' ');
    // The number of optional fields varies from line to line, so the type and super options are
    // counted from the "-" and not from the start. Four entries from the dash on are needed for
    // dash[3] to exist.
    auto dash = std::find(f.begin(), f.end(), std::string_view("-"));
    if (f.size() < 5 || dash == f.end() || f.end() - dash < 4) continue;
    std::string_view root = f[3], point = f[4], type = dash[1], super = dash[3];
    if (type == "cgroup" && v1_group && HasToken(super, "cpu")) {
      // A usable v1 match returns at once, whereas a v2 match is only remembered, so v1 wins
      // whichever is listed first.
      if (auto dir = Below(point, root, *v1_group)) return CgroupCpuDirs{UpTo(*dir, std::string(point)), true};
    } else if (type == "cgroup2" && v2_group && !v2) {
      if (auto dir = Below(point, root, *v2_group)) v2 = CgroupCpuDirs{UpTo(*dir, std::string(point)), false};
    }
  }
  return v2;
}

// With 8 CPUs, a quota of 1.5 gives 2 loops, 0.2 gives 1, and 12 leaves 8. An affinity of 0 is
// treated as 1.
unsigned LoopsFor(unsigned affinity, std::optional<double> quota) {
  unsigned n = std::max(1u, affinity);
  if (quota && *quota > 0) {
    // A hair above a whole number (a period that does not divide the
    // quota evenly) does not make one more loop.
    double up = std::ceil(*quota - 1e-9);
    // Compared as double before the cast, so a quota too large for unsigned is never converted.
    if (up < n) n = static_cast<unsigned>(std::max(1.0, up));
  }
  return n;
}

EventLoopCount EventLoopsUnder(const std::string& root, unsigned affinity) {
  std::optional<double> quota;
  std::string unknown;  // why no quota could be looked for
  auto proc_cgroup = ReadKernelFile(root + "/proc/self/cgroup");
  auto mountinfo = ReadKernelFile(root + "/proc/self/mountinfo");
  if (!proc_cgroup || !mountinfo) {
    unknown = (proc_cgroup ? mountinfo.error() : proc_cgroup.error()).message();
  } else if (auto found = FindCgroupCpuDirs(*proc_cgroup, *mountinfo)) {
    // A limit on a parent group also holds for the groups below it, so every level is read and the
    // smallest quota kept: 4 CPUs on the own group and 2 on its parent give 2.
    for (const std::string& d : found->dirs) {
      const std::string dir = root + d;
      std::optional<double> q;
      if (found->v1) {
        auto qt = Read(dir + "/cpu.cfs_quota_us");
        auto pt = Read(dir + "/cpu.cfs_period_us");
        if (qt && pt) q = ParseCfsQuota(*qt, *pt);
      } else if (auto t = Read(dir + "/cpu.max")) {
        q = ParseCpuMax(*t);
      }
      if (q && (!quota || *q < *quota)) quota = q;
    }
  }
  EventLoopCount out;
  out.loops = LoopsFor(affinity, quota);
  // Stays false when a quota exists but rounds up to at least the affinity count; `source` still
  // names the quota then.
  out.capped = out.loops < affinity;
  if (quota) {
    out.source = fmt::format("cgroup CPU quota: {:g} CPUs, CPU affinity: {} CPUs", *quota, affinity);
  } else if (!unknown.empty()) {
    out.source = fmt::format("CPU affinity: {} CPUs, cgroup CPU quota unknown: {}", affinity, unknown);
  } else {
    out.source = fmt::format("CPU affinity: {} CPUs, no cgroup CPU quota", affinity);
  }
  return out;
}

EventLoopCount DefaultEventLoops() { return EventLoopsUnder("", UsableCores()); }

// Touching the gauge is enough to register it, since the static in Gauge is built on the first
// call.
void DeclareEventLoopsMetric() { (void)Gauge(); }

void SetEventLoopsGauge(unsigned loops) { Gauge().Set(static_cast<double>(loops)); }

}  // namespace vorn::app
