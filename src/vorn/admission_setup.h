// Start-up of the admission settings: their flags, the admission record the
// relay is given when any of them is set, and one allow-list reload (run by
// the reload loop, vorn/reload.h).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "asio/asio.h"
#include "common/error.h"
#include "relay/admission/admission.h"
#include "relay/server.h"
#include "vorn/flags.h"

namespace vorn::app {

struct AdmissionFlags {
  std::string* allow_keys;  // env VORN_ALLOW_KEYS
  std::uint64_t* client_burst;
  std::uint64_t* client_rate;
  std::uint64_t* max_clients;
  std::uint64_t* max_conns_per_ip;
};
// Defines "allow-keys", "client-burst", "client-rate", "max-clients" and
// "max-conns-per-ip", reading VORN_ALLOW_KEYS now.
AdmissionFlags DefineAdmissionFlags(FlagSet& flags);

// The admission record for the relay: null when no setting is given (the
// relay then behaves as if admission did not exist). Loads the allow list
// (errors "allow-keys FILE: ..." and "allow-keys FILE:LINE: ...") and logs
// what is in force; without `pop_enforce` it warns that a listed key can be
// claimed by anyone. Error "--client-burst needs --client-rate" for a burst
// without a rate.
std::expected<std::shared_ptr<relay::Admission>, Error> BuildAdmission(const AdmissionFlags& flags,
                                                                        bool pop_enforce);

// Reads the allow list at `path` again. A good file replaces the list
// (Admission::SetAllowList), every client registered under a key it no
// longer lists is disconnected (Server::DisconnectIf), and "vorn allow-keys
// reloaded from %s: %d keys, %d clients disconnected" is logged; a bad one
// leaves everything as it was and logs "vorn: allow-keys reload failed: %v".
// Counted by result either way. Blocking file I/O: never on an event loop.
// An exception (no memory for the file) propagates: the reload loop counts
// and logs it as a failed reload.
Error ReloadAllowList(relay::Admission& admission, relay::Server& server, const std::string& path);

}  // namespace vorn::app
