// The STUN codec as the binding responder uses it: decode a datagram and,
// when it is a binding request, build the reply for its source address.
//
// Input: a selector byte (bits 0-1: the source address is 4 bytes, an
// IPv4-mapped 16-byte address, any 16-byte address, or of an invalid
// length given by bits 2-5), 16 address bytes, a 2-byte port, then the
// datagram.
//
// Checked against a model of the wire layout: which datagrams decode and
// with which error; the decoded fields; that the message type splits into
// method and class and back; and every byte of the reply, which decodes
// again and carries the source's address and port under the XOR mask. One
// reply message serves every input, as in the serving loop, so a shorter
// reply after a longer one shows any byte left over.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "check.h"
#include "stun/codec.h"

namespace {

using namespace vorn;
using namespace vorn::stun;

std::uint16_t Get16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

// The error the codec must give, or success.
Error Model(std::span<const std::uint8_t> d) {
  if (d.size() < 20) return ErrShortMessage();
  if (d[4] != 0x21 || d[5] != 0x12 || d[6] != 0xA4 || d[7] != 0x42) return ErrBadCookie();
  std::size_t len = Get16(d.data() + 2);
  if (d.size() < 20 + len) return ErrTruncated();
  std::size_t off = 20;
  const std::size_t end = 20 + len;
  while (off < end) {
    if (end - off < 4) return ErrBadAttribute();
    std::size_t v = Get16(d.data() + off + 2);
    std::size_t padded = v + (4 - v % 4) % 4;
    if (end - off - 4 < padded) return ErrBadAttribute();
    off += 4 + padded;
  }
  return {};
}

void CheckReply(Reply& reply, const Message& m, std::span<const std::uint8_t> ip, std::uint16_t port) {
  Error err = reply.Build(kTypeBindingSuccess, m.transaction_id, ip, port);
  auto bytes = reply.Bytes();
  if (ip.size() != 4 && ip.size() != 16) {
    FUZZ_CHECK(err.Is(ErrBadAddressLength()));
    FUZZ_CHECK(bytes.empty());
    return;
  }
  FUZZ_CHECK(!err);
  const bool v4 = ip.size() == 4 || (std::all_of(ip.begin(), ip.begin() + 10, [](auto b) { return b == 0; }) &&
                                     ip[10] == 0xFF && ip[11] == 0xFF);
  FUZZ_CHECK(IsIPv4(ip) == v4);
  std::span<const std::uint8_t> addr = v4 ? ip.last(4) : ip;
  std::array<std::uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
  std::memcpy(mask.data() + 4, m.transaction_id.data(), 12);

  std::vector<std::uint8_t> want = {0x01, 0x01, 0, static_cast<std::uint8_t>(v4 ? 12 : 24), 0x21, 0x12, 0xA4, 0x42};
  want.insert(want.end(), m.transaction_id.begin(), m.transaction_id.end());
  want.insert(want.end(), {0x00, 0x20, 0, static_cast<std::uint8_t>(v4 ? 8 : 20), 0x00,
                           static_cast<std::uint8_t>(v4 ? 1 : 2), static_cast<std::uint8_t>((port >> 8) ^ 0x21),
                           static_cast<std::uint8_t>((port & 0xFF) ^ 0x12)});
  for (std::size_t i = 0; i < addr.size(); ++i) want.push_back(addr[i] ^ mask[i]);
  FUZZ_CHECK(bytes.size() == want.size());
  FUZZ_CHECK(std::equal(bytes.begin(), bytes.end(), want.begin()));

  auto back = Decode(bytes);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->type == kTypeBindingSuccess);
  FUZZ_CHECK(back->transaction_id == m.transaction_id);
  auto mc = SplitType(back->type);
  FUZZ_CHECK(mc.method == kMethodBinding && mc.cls == MessageClass::kSuccessResponse);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 19) return 0;
  const std::uint8_t sel = data[0];
  std::array<std::uint8_t, 16> ip_bytes;
  std::memcpy(ip_bytes.data(), data + 1, 16);
  const std::uint16_t port = Get16(data + 17);
  std::span<const std::uint8_t> ip;
  switch (sel & 3) {
    case 0: ip = std::span(ip_bytes).first(4); break;
    case 1:
      std::fill(ip_bytes.begin(), ip_bytes.begin() + 10, 0);
      ip_bytes[10] = ip_bytes[11] = 0xFF;
      ip = ip_bytes;
      break;
    case 2: ip = ip_bytes; break;
    default: {
      std::size_t len = (sel >> 2) & 15;
      if (len == 4) len = 3;
      ip = std::span(ip_bytes).first(len);
    }
  }
  std::span<const std::uint8_t> datagram(data + 19, size - 19);

  auto m = Decode(datagram);
  Error want = Model(datagram);
  FUZZ_CHECK(m.has_value() == !want);
  if (!m) {
    FUZZ_CHECK(m.error().Is(want));
    return 0;
  }
  FUZZ_CHECK(m->type == Get16(datagram.data()));
  FUZZ_CHECK(m->length == Get16(datagram.data() + 2));
  FUZZ_CHECK(std::memcmp(m->transaction_id.data(), datagram.data() + 8, 12) == 0);
  FUZZ_CHECK(m->attributes.data() == datagram.data() + 20 && m->attributes.size() == m->length);

  auto mc = SplitType(m->type);
  FUZZ_CHECK(mc.method <= 0xFFF);
  FUZZ_CHECK(MessageType(mc.method, mc.cls) == (m->type & 0x3FFF));
  if (mc.method != kMethodBinding || mc.cls != MessageClass::kRequest) return 0;

  static Reply reply;  // reused across inputs, as the serving loop reuses it
  CheckReply(reply, *m, ip, port);
  return 0;
}
