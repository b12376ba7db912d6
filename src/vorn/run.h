// The program: configuration from the command line and the environment,
// start-up of the relay and its companions, and shutdown on a signal.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "relay/server.h"
#include "vorn/admission_setup.h"
#include "vorn/backplane_setup.h"
#include "vorn/deploy_flags.h"
#include "vorn/flags.h"

namespace vorn::app {

// Declares every metric family of the relay and the STUN responder in the
// process-wide registry. Runs before the command line is read.
void DeclareMetrics();

// The whole life of the program: parses `args` (without the program name),
// starts everything and waits for a stop signal or the end of the relay.
// Returns the error that main prints with "vorn: "; a malformed command line
// or the help flag end the process here (status 2 or 0), and so does
// "version" after printing "vorn v1.36.0" on standard output (status 0).
Error Run(const std::vector<std::string>& args);

// The shortest --tls-reload-interval other than 0 (off).
inline constexpr std::chrono::milliseconds kMinTlsReloadInterval{100};

// Defines "tls-cert", "tls-key" and "tls-reload-interval" with their
// environment defaults. An unparsable VORN_TLS_RELOAD_INTERVAL leaves the
// default (0) and its text in `reload_interval_env_error`, which start-up
// reports.
struct TLSFlags {
  std::string* cert;
  std::string* key;
  std::chrono::nanoseconds* reload_interval;
  std::string reload_interval_env_error;
};
TLSFlags RegisterTLSFlags(FlagSet& flags);

// The settings of the command line, defined on `flags` in their order with
// their defaults, reading the environment variables now, then "version",
// which asks for the program's name and version, and the admission
// settings (admission_setup.h).
struct Settings {
  std::string* addr;
  TLSFlags tls;
  std::string* metrics_addr;
  std::string* pop_key;
  bool* pop_enforce;
  std::string* region_id;
  std::string* stun_listen;
  bool* version;
  AdmissionFlags admission;
  DeployFlags deploy;
  BackplaneFlags backplane;
};
Settings DefineFlags(FlagSet& flags);

// The relay record: with proof of possession when `pop_key` is not empty
// (errors "--pop-key: ..."), and with the region id, which must fit a
// REGISTER_ACK (at most 65535 bytes; error "--region-id: ...").
std::expected<std::unique_ptr<relay::Server>, Error> BuildServer(const std::string& pop_key,
                                                                  const std::string& region_id, bool enforce);

}  // namespace vorn::app
