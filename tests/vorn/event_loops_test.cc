// The number of event loops from the CPU quota files and the cgroup
// tables, as pure functions of their text.
#include "vorn/event_loops.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace vorn::app {
namespace {

using ::testing::ElementsAre;

TEST(EventLoops, QuotaFiles) {
  struct Case {
    std::string_view max;  // cgroup v2 cpu.max
    std::optional<double> want;
  } v2[] = {
      {"max 100000\n", std::nullopt}, {"200000 100000\n", 2.0}, {"150000 100000", 1.5},
      {"50000 100000\n", 0.5},        {"1000 1000\n", 1.0},     {"", std::nullopt},
      {"max\n", std::nullopt},        {"0 100000\n", std::nullopt}, {"100000 0\n", std::nullopt},
      {"-1 100000\n", std::nullopt},  {"12x 100000\n", std::nullopt}, {"100000 100000 7\n", std::nullopt},
  };
  for (const auto& c : v2) EXPECT_EQ(ParseCpuMax(c.max), c.want) << c.max;

  struct V1 {
    std::string_view quota, period;  // cpu.cfs_quota_us, cpu.cfs_period_us
    std::optional<double> want;
  } v1[] = {
      {"-1\n", "100000\n", std::nullopt}, {"250000\n", "100000\n", 2.5}, {"100000", "100000", 1.0},
      {"", "100000\n", std::nullopt},     {"50000\n", "", std::nullopt}, {"abc\n", "100000\n", std::nullopt},
  };
  for (const auto& c : v1) EXPECT_EQ(ParseCfsQuota(c.quota, c.period), c.want) << c.quota << "/" << c.period;
}

TEST(EventLoops, QuotaRoundedUpCapsTheAffinity) {
  struct Case {
    unsigned affinity;
    std::optional<double> quota;
    unsigned want;
  } cases[] = {
      {64, 2.0, 2},           {64, 1.5, 2}, {64, 0.5, 1}, {64, 0.001, 1}, {2, 8.0, 2},
      {64, std::nullopt, 64}, {0, std::nullopt, 1},       {4, 2.0000000001, 2}, {4, 2.01, 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoopsFor(c.affinity, c.quota), c.want) << c.affinity << " " << c.quota.value_or(-1);
  }
}

TEST(EventLoops, FindsTheCpuControllersDirectories) {
  // cgroup v1 (and a v2 hierarchy without the cpu controller beside it):
  // the v1 cpu hierarchy, from the process's group up to the mount point.
  const std::string v1_cgroup = "9:name=systemd:/\n4:memory:/x\n2:cpuacct:/\n1:cpu:/kubepods/pod1/c1\n0::/\n";
  const std::string hybrid_mounts =
      "31 22 0:28 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
      "32 31 0:29 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
      "33 31 0:30 / /sys/fs/cgroup/cpuacct rw,relatime - cgroup cgroup rw,cpuacct\n"
      "41 31 0:38 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  auto found = FindCgroupCpuDirs(v1_cgroup, hybrid_mounts);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->v1);
  EXPECT_THAT(found->dirs, ElementsAre("/sys/fs/cgroup/cpu/kubepods/pod1/c1", "/sys/fs/cgroup/cpu/kubepods/pod1",
                                       "/sys/fs/cgroup/cpu/kubepods", "/sys/fs/cgroup/cpu"));

  // The joint "cpu,cpuacct" hierarchy, with optional fields in mountinfo
  // and a container that sees only its own group as the mount's root.
  const std::string joint_cgroup = "3:cpu,cpuacct:/docker/abc\n";
  const std::string joint_mounts =
      "40 31 0:33 /docker/abc /sys/fs/cgroup/cpu,cpuacct ro,nosuid shared:9 master:2 - cgroup cgroup "
      "rw,cpu,cpuacct\n";
  found = FindCgroupCpuDirs(joint_cgroup, joint_mounts);
  ASSERT_TRUE(found);
  EXPECT_THAT(found->dirs, ElementsAre("/sys/fs/cgroup/cpu,cpuacct"));

  // cgroup v2 only.
  found = FindCgroupCpuDirs("0::/system.slice/vorn.service\n",
                            "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->v1);
  EXPECT_THAT(found->dirs, ElementsAre("/sys/fs/cgroup/system.slice/vorn.service", "/sys/fs/cgroup/system.slice",
                                       "/sys/fs/cgroup"));

  // A "cpuset" controller is not "cpu"; nothing mounted: nothing found.
  EXPECT_FALSE(FindCgroupCpuDirs("3:cpuset:/a\n", "34 31 0:31 / /sys/fs/cgroup/cpuset rw - cgroup cgroup rw,cpuset\n"));
  EXPECT_FALSE(FindCgroupCpuDirs("1:cpu:/a\n", ""));
}

// A tree standing for "/" (its /proc/self files and the cgroup file
// system), removed at the end.
class FakeRoot {
 public:
  FakeRoot() {
    char tmpl[] = "/tmp/vorn-cgroup-XXXXXX";
    root_ = ::mkdtemp(tmpl);
  }
  ~FakeRoot() { std::filesystem::remove_all(root_); }
  void Write(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(root_ + path).parent_path());
    std::ofstream(root_ + path) << text;
  }
  const std::string& path() const { return root_; }

 private:
  std::string root_;
};

// The quota is found whatever the size of mountinfo (the cgroup mounts at
// its end, after the many mounts of a sandboxed unit or a container), in
// each cgroup layout; and the start-up text says where the count came from.
TEST(EventLoops, QuotaFoundUnderAnyMountTableSize) {
  enum class Layout { kV1, kV2, kHybrid };
  const std::pair<Layout, const char*> layouts[] = {{Layout::kV1, "v1"}, {Layout::kV2, "v2"}, {Layout::kHybrid, "hybrid"}};
  for (std::size_t size : {1024u, 16u * 1024u, 200u * 1024u}) {
    for (const auto& [layout, name] : layouts) {
      SCOPED_TRACE(::testing::Message() << name << ", mountinfo of " << size << " bytes");
      FakeRoot root;
      std::string mounts;
      for (int i = 0; mounts.size() < size - 400; ++i) {
        mounts += fmt::format("{} 1 0:99 / /run/sandbox/{} ro,nosuid,nodev,relatime shared:1 - tmpfs tmpfs ro,mode=755\n",
                              100 + i, i);
      }
      switch (layout) {
        case Layout::kV2:
          root.Write("/proc/self/cgroup", "0::/system.slice/vorn.service\n");
          mounts += "25 1 0:22 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
          root.Write("/sys/fs/cgroup/system.slice/vorn.service/cpu.max", "200000 100000\n");
          root.Write("/sys/fs/cgroup/system.slice/cpu.max", "max 100000\n");
          root.Write("/sys/fs/cgroup/cpu.max", "max 100000\n");
          break;
        case Layout::kV1:
        case Layout::kHybrid:
          root.Write("/proc/self/cgroup", layout == Layout::kV1 ? "4:memory:/x\n3:cpu,cpuacct:/kubepods/c1\n"
                                                                : "3:cpu,cpuacct:/kubepods/c1\n0::/\n");
          mounts += "31 22 0:28 / /sys/fs/cgroup ro - tmpfs tmpfs ro,mode=755\n"
                    "40 31 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n";
          if (layout == Layout::kHybrid) mounts += "41 31 0:38 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n";
          root.Write("/sys/fs/cgroup/cpu,cpuacct/kubepods/c1/cpu.cfs_quota_us", "200000\n");
          root.Write("/sys/fs/cgroup/cpu,cpuacct/kubepods/c1/cpu.cfs_period_us", "100000\n");
          break;
      }
      root.Write("/proc/self/mountinfo", mounts);
      auto count = EventLoopsUnder(root.path(), 64);
      EXPECT_EQ(count.loops, 2u);
      EXPECT_TRUE(count.capped);
      EXPECT_EQ(count.source, "cgroup CPU quota: 2 CPUs, CPU affinity: 64 CPUs");
    }
  }
  // No quota set, and no cgroup tables to read: the text says which.
  FakeRoot open;
  open.Write("/proc/self/cgroup", "0::/\n");
  open.Write("/proc/self/mountinfo", "25 1 0:22 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  open.Write("/sys/fs/cgroup/cpu.max", "max 100000\n");
  auto count = EventLoopsUnder(open.path(), 8);
  EXPECT_EQ(count.loops, 8u);
  EXPECT_EQ(count.source, "CPU affinity: 8 CPUs, no cgroup CPU quota");
  FakeRoot empty;
  count = EventLoopsUnder(empty.path(), 8);
  EXPECT_EQ(count.loops, 8u);
  EXPECT_EQ(count.source.rfind("CPU affinity: 8 CPUs, cgroup CPU quota unknown: open " + empty.path() +
                                   "/proc/self/cgroup: ",
                               0),
            0u)
      << count.source;
}

}  // namespace
}  // namespace vorn::app
