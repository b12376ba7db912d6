/*
 * Compares the process and runtime collectors with what the system says about this very process.
 * The tests mostly take a reading, change something real (open descriptors, burn CPU time,
 * allocate memory, start threads) and read again, checking the difference. Collect turns one
 * collector's output into a map by family name, and Value picks the single sample of a family from
 * it. Init registers with the process-wide registry and can succeed only once per process, so the
 * other tests build collectors of their own.
 */
#include "metrics/collectors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <latch>
#include <limits>
#include <map>
#include <thread>

namespace vorn::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Wall-clock time when this test program was loaded.
const double kLoadedAt = static_cast<double>(std::time(nullptr));

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizedAllocator = true;
#else
constexpr bool kSanitizedAllocator = false;
#endif

std::map<std::string, FamilySnapshot> Collect(const Collector& c) {
  std::vector<FamilySnapshot> fs;
  EXPECT_FALSE(c.Collect(fs));
  std::map<std::string, FamilySnapshot> out;
  // The map's pair builds its key first, so the name is copied before the family is moved from.
  for (auto& f : fs) out.emplace(f.name, std::move(f));
  return out;
}

double Value(const Collector& c, const std::string& name) {
  auto fs = Collect(c);
  auto it = fs.find(name);
  EXPECT_NE(it, fs.end()) << name;
  // A missing family has already failed the test above; returning here avoids reading past the
  // end. A family without exactly one sample gives -1, which the caller's comparison has to catch.
  if (it == fs.end() || it->second.samples.size() != 1) return -1;
  return it->second.samples[0].value;
}

double Limit(int resource) {
  rlimit rl{};
  getrlimit(resource, &rl);
  // No limit is expected to be reported as the largest 64-bit integer. Turning it into a double
  // rounds it, but the same way on both sides, so exact comparison works.
  return rl.rlim_cur == RLIM_INFINITY ? static_cast<double>(std::numeric_limits<std::uint64_t>::max())
                                      : static_cast<double>(rl.rlim_cur);
}

// The pointer itself is volatile, not what it points to, so the compiler must carry out each store
// to it.
void* volatile keep = nullptr;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto secs = [](timeval tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

TEST(CollectorsTest, InitRegistersTheRuntimeAndProcessFamilies) {
  Init();
  std::map<std::string, FamilySnapshot> got;
  for (auto& f : ProcessRegistry().Gather(nullptr)) got.emplace(f.name, std::move(f));
  struct Want {
    const char* name;
    Type type;
    const char* help;
  } want[] = {
      {"process_cpu_seconds_total", Type::kCounter, "Total user and system CPU time spent in seconds."},
      {"process_open_fds", Type::kGauge, "Number of open file descriptors."},
      {"process_max_fds", Type::kGauge, "Maximum number of open file descriptors."},
      {"process_virtual_memory_bytes", Type::kGauge, "Virtual memory size in bytes."},
      {"process_virtual_memory_max_bytes", Type::kGauge, "Maximum amount of virtual memory available in bytes."},
      {"process_resident_memory_bytes", Type::kGauge, "Resident memory size in bytes."},
      {"process_start_time_seconds", Type::kGauge, "Start time of the process since unix epoch in seconds."},
      {"cxx_runtime_heap_inuse_bytes", Type::kGauge, "Number of heap bytes allocated and still in use."},
      {"cxx_runtime_heap_free_bytes", Type::kGauge, "Number of heap bytes held by the allocator but not in use."},
      {"cxx_runtime_threads", Type::kGauge, "Number of OS threads in the process."},
      {"cxx_runtime_build_info", Type::kGauge,
       "A metric with a constant '1' value labeled by the program version and the compiler that built it."},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.name);
    auto it = got.find(w.name);
    ASSERT_NE(it, got.end());
    EXPECT_EQ(it->second.type, w.type);
    EXPECT_EQ(it->second.help, w.help);
    ASSERT_EQ(it->second.samples.size(), 1u);
  }
  // The loop above has stopped the test unless this family is there with one sample, so the lookup
  // cannot add an empty entry.
  const Sample& build = got["cxx_runtime_build_info"].samples[0];
  EXPECT_EQ(build.value, 1);
  ASSERT_EQ(build.labels.size(), 2u);
  EXPECT_EQ(build.labels[0].name, "compiler");
  EXPECT_THAT(build.labels[0].value, ::testing::AnyOf(StartsWith("gcc "), StartsWith("clang ")));
  // The expected version is spelled out here, so it has to change together with the program's.
  EXPECT_EQ(build.labels[1], (LabelPair{"version", "v1.36.0"}));

  // A second Init fails on the runtime collector, registered first.
  EXPECT_DEATH(Init(), R"(duplicate metrics collector registration attempted: "cxx_runtime_)");
}

TEST(CollectorsTest, ProcessFamiliesFollowTheProcess) {
  auto process = NewProcessCollector();

  EXPECT_EQ(Value(*process, "process_max_fds"), Limit(RLIMIT_NOFILE));
  EXPECT_EQ(Value(*process, "process_virtual_memory_max_bytes"), Limit(RLIMIT_AS));
  double start = Value(*process, "process_start_time_seconds");
  // kLoadedAt is cut to whole seconds, so the true start may look later: loading at 100.9 is
  // stored as 100, and a start at 100.8 must still pass. The lower bound leaves 3 s for loading
  // the program.
  EXPECT_GE(start, kLoadedAt - 3);
  EXPECT_LE(start, kLoadedAt + 1);

  double fds = Value(*process, "process_open_fds");
  std::vector<int> opened;
  for (int i = 0; i < 16; ++i) opened.push_back(::open("/dev/null", O_RDONLY));
  EXPECT_EQ(Value(*process, "process_open_fds"), fds + 16);
  for (int fd : opened) ::close(fd);
  EXPECT_EQ(Value(*process, "process_open_fds"), fds);

  // CPU time agrees with the kernel's own account (ticks of 10 ms).
  volatile double sink = 0;
  // Burn enough CPU time to stand well clear of the 0.05 s tolerance; a collector that reported
  // zero would fail.
  while (CpuSeconds() < 0.3) {
    for (int i = 0; i < 100000; ++i) sink = sink + i * 0.5;
  }
  // The collector's reading is taken between two of the kernel's, so it must lie between them,
  // give or take five ticks.
  double before = CpuSeconds();
  double cpu = Value(*process, "process_cpu_seconds_total");
  double after = CpuSeconds();
  EXPECT_GE(cpu, before - 0.05);
  EXPECT_LE(cpu, after + 0.05);

  // 64 MiB touched shows in resident and virtual memory.
  double rss = Value(*process, "process_resident_memory_bytes");
  double vsize = Value(*process, "process_virtual_memory_bytes");
  constexpr size_t kBlock = 64 << 20;
  char* block = static_cast<char*>(std::malloc(kBlock));
  // Allocating only reserves address space; writing to the pages makes them resident. The checks
  // ask for 60 of the 64 MiB, which leaves room for other memory changing meanwhile.
  std::memset(block, 1, kBlock);
  EXPECT_GE(Value(*process, "process_resident_memory_bytes"), rss + 60.0 * (1 << 20));
  EXPECT_GE(Value(*process, "process_virtual_memory_bytes"), vsize + 60.0 * (1 << 20));
  std::free(block);
}

TEST(CollectorsTest, RuntimeFamiliesFollowTheProgram) {
  auto runtime = NewRuntimeCollector();

  // One thread first: a sanitizer's runtime starts a helper thread of its
  // own with the program's first one.
  std::thread([] {}).join();
  double threads = Value(*runtime, "cxx_runtime_threads");
  // The latch keeps the three threads alive until they have been counted. It must be released
  // before the joins, or they would wait forever.
  std::latch release(1);
  std::vector<std::thread> extra;
  for (int i = 0; i < 3; ++i) extra.emplace_back([&] { release.wait(); });
  EXPECT_EQ(Value(*runtime, "cxx_runtime_threads"), threads + 3);
  release.count_down();
  for (auto& t : extra) t.join();

  // The skip comes after the thread count, so that part is still checked under a sanitizer.
  if (kSanitizedAllocator) GTEST_SKIP() << "the sanitizer's allocator replaces glibc's: heap figures do not move";
  double inuse = Value(*runtime, "cxx_runtime_heap_inuse_bytes");
  // By default glibc maps a block this large separately from its heap, so the figure has to
  // include mapped blocks as well.
  constexpr size_t kBlock = 8 << 20;
  void* block = std::malloc(kBlock);
  keep = block;  // so that the allocation is not optimised away
  EXPECT_GE(Value(*runtime, "cxx_runtime_heap_inuse_bytes"), inuse + kBlock);
  std::free(block);
  EXPECT_LT(Value(*runtime, "cxx_runtime_heap_inuse_bytes"), inuse + kBlock);
  // Small blocks freed stay with the allocator as free space.
  std::vector<void*> small;
  for (int i = 0; i < 1000; ++i) {
    small.push_back(std::malloc(1000));
    keep = small.back();
  }
  double free_before = Value(*runtime, "cxx_runtime_heap_free_bytes");
  // Freeing every second block leaves the gaps between blocks still in use, so the allocator can
  // hardly merge them and hand them back to the system. That is 500 blocks of 1000 bytes; asking
  // for 400,000 allows for some being reused.
  for (size_t i = 0; i + 1 < small.size(); i += 2) std::free(small[i]);
  EXPECT_GE(Value(*runtime, "cxx_runtime_heap_free_bytes"), free_before + 400 * 1000);
  for (size_t i = 1; i < small.size(); i += 2) std::free(small[i]);
}

}  // namespace
}  // namespace vorn::metrics
