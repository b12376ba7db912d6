// The backplane's wire encoding: what one relay publishes for the others
// on NATS. Pure: no NATS, no I/O, no state; thread-safe.
//
// Every message starts with a 10-byte header and carries records of its
// kind after it; all integers are big-endian:
//
//   byte 0      version, kVersion (a receiver drops any other version)
//   byte 1      kind (Kind below)
//   bytes 2-9   the sending relay's id (never 0)
//
//   kBatch      data for the relay whose subject it is published on: any
//               number (at least one) of frames, each
//                 from key (32) | to key (32) | data length (2) | data
//               with at most kMaxFrameData data bytes
//   kPresence   any number (at least one) of updates of the sender's keys,
//               in the order the sender made them, each
//                 op (1: claim, 2: release, 3: disclaim) | key (32) | time (8)
//               where time is the registration's stamp (Stamp::time_ns);
//               for a disclaim ("no client of mine holds this key", sent
//               when a batch brought a frame for a key the sender does not
//               hold) it is the sender's clock when it found that out
//   kHeartbeat  no records: the sender is alive
//   kSyncRequest no records: the sender asks every relay to announce all
//               its claims
//
// A message is at most kMaxMessage bytes. Anything else (an unknown
// version or kind, a truncated record, an oversized data length, bytes
// after the last record, a relay id of 0, a record-less batch or presence
// message) is malformed, and the whole message is refused.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "common/error.h"
#include "protocol/frame.h"

namespace vorn::backplane {

using protocol::PeerKey;
// A relay's id, random per process start; never 0.
using RelayId = std::uint64_t;

// The order of registrations across relays: the registration's wall-clock
// time in nanoseconds since the Unix epoch, then the relay id to break a
// tie. A greater stamp is a newer registration and wins the key.
struct Stamp {
  std::uint64_t time_ns = 0;
  RelayId relay = 0;
  friend auto operator<=>(const Stamp&, const Stamp&) = default;
};

inline constexpr std::uint8_t kVersion = 1;
enum class Kind : std::uint8_t { kBatch = 1, kPresence = 2, kHeartbeat = 3, kSyncRequest = 4 };
enum class Op : std::uint8_t { kClaim = 1, kRelease = 2, kDisclaim = 3 };

inline constexpr std::size_t kHeaderSize = 10;
inline constexpr std::size_t kMaxMessage = 1024 * 1024;
inline constexpr std::size_t kMaxFrameData = protocol::kMaxRecvData;  // 65503
inline constexpr std::size_t kFrameOverhead = 2 * protocol::kKeyLen + 2;
inline constexpr std::size_t kPresenceRecord = 1 + protocol::kKeyLen + 8;

// One frame of a batch. `data` points into the decoded message's bytes.
struct Frame {
  PeerKey from{};
  PeerKey to{};
  std::span<const std::uint8_t> data;
};

struct Update {
  Op op = Op::kClaim;
  PeerKey key{};
  std::uint64_t time_ns = 0;
};

struct Message {
  Kind kind = Kind::kHeartbeat;
  RelayId relay = 0;
  std::vector<Frame> frames;    // kBatch
  std::vector<Update> updates;  // kPresence
};

// Decodes one message. The frames' data point into `bytes`, which the
// caller keeps alive while it uses them. Error "backplane: malformed
// message: <what>" for anything the layout above does not allow.
[[nodiscard]] std::expected<Message, Error> Decode(std::span<const std::uint8_t> bytes);

// Builds one message in a buffer of its own. Not thread-safe; one writer
// per message.
class Writer {
 public:
  Writer(Kind kind, RelayId relay);
  // Appends one frame; data.size() <= kMaxFrameData (checked: a larger
  // data is a programming error and throws std::length_error).
  void AddFrame(const PeerKey& from, const PeerKey& to, std::span<const std::uint8_t> data);
  void AddUpdate(Op op, const PeerKey& key, std::uint64_t time_ns);
  // Records appended so far.
  std::size_t records() const { return records_; }
  std::size_t size() const { return buf_.size(); }
  // The message; the writer is empty afterwards (header only, same kind).
  std::vector<std::uint8_t> Take();

 private:
  std::vector<std::uint8_t> buf_;
  std::size_t records_ = 0;
};

// A message of no records (kHeartbeat, kSyncRequest).
std::vector<std::uint8_t> Encode(Kind kind, RelayId relay);

}  // namespace vorn::backplane
