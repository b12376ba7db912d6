// The runtime and process statistics of this program, as collectors for the
// process-wide registry.
#pragma once

#include <memory>

#include "metrics/registry.h"

namespace vorn::metrics {

// Registers, in this order, the runtime collector and the process collector
// in the process-wide registry. Start-up calls it exactly once; a failed
// registration aborts the process with the registry's error on standard
// error.
void Init();

// Statistics of the program's own runtime, all named cxx_runtime_*:
//   cxx_runtime_heap_inuse_bytes  gauge  allocator bytes handed out and not yet freed
//   cxx_runtime_heap_free_bytes   gauge  allocator bytes held but free
//   cxx_runtime_threads           gauge  threads of the process
//   cxx_runtime_build_info        gauge  1, labelled with version and compiler
// The heap figures come from glibc's allocator (mallinfo2): under a
// sanitizer, which replaces the allocator, they stay small.
std::shared_ptr<const Collector> NewRuntimeCollector();

// The standard process families without a namespace, read from /proc/self:
// process_cpu_seconds_total, process_open_fds, process_max_fds,
// process_virtual_memory_bytes, process_virtual_memory_max_bytes,
// process_resident_memory_bytes and process_start_time_seconds. A source
// that cannot be read leaves its families out of that scrape; no error is
// reported for it.
std::shared_ptr<const Collector> NewProcessCollector();

}  // namespace vorn::metrics
