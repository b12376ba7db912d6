// The helpers every mode shares: client options, CPU readings, sleeping.
#include "programs/bench/bench.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <thread>

namespace vorn::programs::bench {

double ProcessCpuSeconds(const std::vector<long>& pids) {
  double sum = 0;
  for (long pid : pids) {
    double s = ProcessCpuSeconds(pid);
    if (s < 0) return -1;
    sum += s;
  }
  return sum;
}

Options ClientOptions(const Config& cfg, const Key32& priv) {
  Options o = cfg.base;
  o.relay = cfg.relay;
  o.private_key = priv;
  return o;
}

double CpuSeconds() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return tv(ru.ru_utime) + tv(ru.ru_stime);
}

// CPU seconds (user + system) process `pid` has used, from /proc; -1 when
// it cannot be read.
double ProcessCpuSeconds(long pid) {
  std::string path = fmt::format("/proc/{}/stat", pid);
  std::FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char buf[1024];
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // Fields after the command name, which ends at the last ')': state is
  // field 3, utime 14 and stime 15.
  const char* p = std::strrchr(buf, ')');
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return -1;
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void RaiseFileLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

void SleepUntil(std::int64_t t) {
  auto d = t - Now();
  if (d > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(d));
}

std::string Us(std::int64_t ns) { return fmt::format("{:.1f}", static_cast<double>(ns) / 1e3); }

}  // namespace vorn::programs::bench
