// vorn: a relay server for an overlay network of peers.
#include <unistd.h>

#include <cstdio>

#include "vorn/run.h"

int main(int argc, char** argv) {
  vorn::app::DeclareMetrics();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  vorn::Error err = vorn::app::Run(args);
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
