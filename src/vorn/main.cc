// vorn: a relay server for an overlay network of peers.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>

#include "common/log.h"
#include "vorn/run.h"

int main(int argc, char** argv) {
  // Frames (up to 64 KiB each) are allocated and freed at a high rate by
  // different threads. Keep them on the heap rather than in fresh mappings,
  // and keep freed memory for reuse instead of returning it to the system
  // after every burst: giving back and faulting in again cost far more
  // than the copy of the frame itself.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  mallopt(M_TRIM_THRESHOLD, 32 << 20);
  vorn::app::DeclareMetrics();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vorn::Error err = vorn::app::Run(args);
  // Every line logged so far goes out before the final message and the exit.
  vorn::log::Flush();
  int status = 0;
  if (err) {
    std::fprintf(stderr, "vorn: %s\n", err.message().c_str());
    status = 1;
  }
  std::fflush(stderr);
  std::fflush(stdout);
  // Exit at once: connection tasks still running end with the process.
  _exit(status);
}
