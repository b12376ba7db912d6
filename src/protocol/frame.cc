/*
 * Encodes and decodes frame headers and checks the two registration payloads. The parsers copy
 * what they need out of the caller's bytes and return bad input as an Error value.
 * OwnedFrame::Make sizes one block for header and payload and lets PutHeader fill its start, so
 * the header layout is written in one place.
 */
#include "protocol/frame.h"

#include <fmt/format.h>

#include "common/format.h"

namespace vorn::protocol {

const Error& ErrBadMagic() {
  static const Error e = Error::New("vorn: bad magic");
  return e;
}

std::expected<Header, Error> ParseHeader(std::span<const std::uint8_t, kHeaderLen> h) {
  if (std::memcmp(h.data(), kMagic.data(), kMagic.size()) != 0) return std::unexpected(ErrBadMagic());
  // Length bytes 0x01 0x02 give 1 * 256 + 2 = 258.
  return Header{h[4], static_cast<std::uint16_t>((h[5] << 8) | h[6])};
}

// Needs kHeaderLen writable bytes at dst; only the low 16 bits of length are stored.
void PutHeader(std::uint8_t* dst, std::uint8_t type, std::size_t length) {
  std::memcpy(dst, kMagic.data(), kMagic.size());
  dst[4] = type;
  dst[5] = static_cast<std::uint8_t>(length >> 8);
  dst[6] = static_cast<std::uint8_t>(length);
}

std::expected<RegisterRequest, Error> ParseRegisterPayload(Bytes p) {
  RegisterRequest r;
  if (p.size() == kKeyLen) {
    std::memcpy(r.key.data(), p.data(), kKeyLen);
    return r;
  }
  if (p.size() == kKeyLen + 1) {
    // A 33rd byte of 0 is refused too: a client without the capability sends 32 bytes.
    if (p[kKeyLen] != 1)
      return std::unexpected(Error::New(
          fmt::format("vorn: malformed REGISTER payload: unknown capability byte {}", HexInt(p[kKeyLen]))));
    std::memcpy(r.key.data(), p.data(), kKeyLen);
    r.wants_pop = true;
    return r;
  }
  return std::unexpected(Error::New(
      fmt::format("vorn: REGISTER payload length {} not valid (want {} or {})", p.size(), kKeyLen, kKeyLen + 1)));
}

Error CheckRegisterProofLen(std::size_t len) {
  // A default Error tests false, which DecodeRegisterProof takes as success.
  if (len == kProofLen) return Error();
  return Error::New(fmt::format("vorn: proof payload len {}, want {}", len, kProofLen));
}

std::expected<std::array<std::uint8_t, kProofLen>, Error> DecodeRegisterProof(Bytes payload) {
  if (Error err = CheckRegisterProofLen(payload.size())) return std::unexpected(err);
  std::array<std::uint8_t, kProofLen> tag;
  std::memcpy(tag.data(), payload.data(), kProofLen);
  return tag;
}

OwnedFrame OwnedFrame::Make(std::uint8_t type, Bytes a, Bytes b) {
  OwnedFrame f;
  std::size_t len = a.size() + b.size();
  f.size_ = static_cast<std::uint32_t>(kHeaderLen + len);
  // The block starts uninitialised; PutHeader and the two copies together cover all size_ bytes.
  f.data_ = std::make_unique_for_overwrite<std::uint8_t[]>(f.size_);
  PutHeader(f.data_.get(), type, len);
  // An empty span may hold a null pointer, which memcpy should not receive even for zero bytes.
  if (!a.empty()) std::memcpy(f.data_.get() + kHeaderLen, a.data(), a.size());
  if (!b.empty()) std::memcpy(f.data_.get() + kHeaderLen + a.size(), b.data(), b.size());
  return f;
}

}  // namespace vorn::protocol
