// The backplane's decoder: whatever another relay, or anyone who may
// publish on the relays' subjects, sends.
//
// Input: one message as it arrives from NATS.
//
// Checked: a message that decodes is exactly what the writer makes of its
// decoded contents (so nothing is skipped, added or read out of place),
// every frame's data lies inside the input and within the size bound; a
// message that does not decode gets the malformed error; and a message
// cut short by one byte never decodes to the same contents.
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "backplane/codec.h"
#include "check.h"

namespace {

using namespace vorn::backplane;

std::vector<std::uint8_t> Reencode(const Message& m) {
  if (m.kind == Kind::kHeartbeat || m.kind == Kind::kSyncRequest) return Encode(m.kind, m.relay);
  Writer w(m.kind, m.relay);
  for (const auto& f : m.frames) w.AddFrame(f.from, f.to, f.data);
  for (const auto& u : m.updates) w.AddUpdate(u.op, u.key, u.time_ns);
  return w.Take();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  auto m = Decode(in);
  if (!m) {
    FUZZ_CHECK(m.error().message().starts_with("backplane: malformed message: "));
    return 0;
  }
  FUZZ_CHECK(m->relay != 0);
  FUZZ_CHECK(size <= kMaxMessage);
  FUZZ_CHECK((m->kind == Kind::kBatch) == !m->frames.empty());
  FUZZ_CHECK((m->kind == Kind::kPresence) == !m->updates.empty());
  for (const auto& f : m->frames) {
    FUZZ_CHECK(f.data.size() <= kMaxFrameData);
    FUZZ_CHECK(f.data.data() >= data && f.data.data() + f.data.size() <= data + size);
  }
  auto again = Reencode(*m);
  FUZZ_CHECK(again.size() == size && std::equal(again.begin(), again.end(), data));
  if (size > kHeaderSize) {
    auto shorter = Decode(in.first(size - 1));
    FUZZ_CHECK(!shorter || Reencode(*shorter).size() == size - 1);
  }
  return 0;
}
