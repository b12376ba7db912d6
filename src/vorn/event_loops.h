// How many event loops the relay runs: "--event-loops" when given, else one
// per CPU the process may run on (its affinity mask), capped by the CPU
// quota of its control group rounded up, and at least 1. A container limited
// to 2 CPUs on a 64-core node thus runs 2 loops, not 64 that the quota
// throttles.
//
// The quota is read from cgroup v2 (`cpu.max`) or v1 (`cpu.cfs_quota_us`
// and `cpu.cfs_period_us`) in the process's own group and each group above
// it up to the mount point; the smallest one binds. The parsers are pure
// functions of the files' text; DefaultEventLoops reads the files (blocking:
// start-up only, before any loop runs). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::app {

// The CPUs a cgroup v2 `cpu.max` ("<quota> <period>" in microseconds, or
// "max <period>") allows, or nothing for no limit or an unreadable text.
std::optional<double> ParseCpuMax(std::string_view text);
// The same for the cgroup v1 pair `cpu.cfs_quota_us` (-1: no limit) and
// `cpu.cfs_period_us`.
std::optional<double> ParseCfsQuota(std::string_view quota, std::string_view period);

// The directories holding the CPU controller's files for this process,
// its own group first, then each parent up to the controller's mount
// point, from the text of /proc/self/cgroup and /proc/self/mountinfo. A v1
// "cpu" hierarchy is preferred to the v2 one when both are mounted (a v2
// hierarchy without the cpu controller has no `cpu.max`).
struct CgroupCpuDirs {
  std::vector<std::string> dirs;
  bool v1 = false;
};
std::optional<CgroupCpuDirs> FindCgroupCpuDirs(std::string_view proc_cgroup, std::string_view mountinfo);

// The loops for `affinity` CPUs under a quota of `quota` CPUs (nothing:
// none): the smaller of the two, the quota rounded up, at least 1.
unsigned LoopsFor(unsigned affinity, std::optional<double> quota);

struct EventLoopCount {
  unsigned loops = 1;
  // Where the number comes from, as the start-up line gives it: the
  // setting's name, "cgroup CPU quota: Q CPUs, CPU affinity: N CPUs",
  // "CPU affinity: N CPUs, no cgroup CPU quota", or "CPU affinity: N CPUs,
  // cgroup CPU quota unknown: <why the cgroup tables could not be read>".
  std::string source;
  // True when the quota made it smaller than the affinity mask.
  bool capped = false;
};

// The default number of loops for a process with `affinity` usable CPUs
// whose /proc and cgroup files lie under `root` ("" for the real ones; a
// test lays out a tree of its own). Files are read whole, however large.
EventLoopCount EventLoopsUnder(const std::string& root, unsigned affinity);

// EventLoopsUnder("", the CPUs of this process's affinity mask).
EventLoopCount DefaultEventLoops();

// The gauge qel_vorn_event_loops, declared in the process-wide registry at
// its first use.
void SetEventLoopsGauge(unsigned loops);
void DeclareEventLoopsMetric();

}  // namespace vorn::app
