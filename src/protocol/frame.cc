#include "protocol/frame.h"

#include <fmt/format.h>

#include "common/format.h"

namespace vorn::protocol {

const Error& ErrBadMagic() {
  static const Error e = Error::New("vorn: bad magic");
  return e;
}

Error ReadFull(Source& src, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto n = src.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrEOF()) && got > 0) return ErrUnexpectedEOF();
      return n.error();
    }
    got += *n;
  }
  return {};
}

std::expected<Header, Error> ParseHeader(std::span<const std::uint8_t, kHeaderLen> h) {
  if (std::memcmp(h.data(), kMagic.data(), kMagic.size()) != 0) return std::unexpected(ErrBadMagic());
  return Header{h[4], static_cast<std::uint16_t>((h[5] << 8) | h[6])};
}

void PutHeader(std::uint8_t* dst, std::uint8_t type, std::size_t length) {
  std::memcpy(dst, kMagic.data(), kMagic.size());
  dst[4] = type;
  dst[5] = static_cast<std::uint8_t>(length >> 8);
  dst[6] = static_cast<std::uint8_t>(length);
}

Error EncodeFrame(Sink& sink, std::uint8_t type, Bytes payload) {
  if (payload.size() > kMaxPayload)
    return Error::New(fmt::format("vorn: payload too large ({} > {})", payload.size(), kMaxPayload));
  std::uint8_t header[kHeaderLen];
  PutHeader(header, type, payload.size());
  if (Error e = sink.Write(header)) return e;
  if (!payload.empty()) return sink.Write(payload);
  return {};
}

std::expected<Frame, Error> DecodeFrame(Source& src) {
  std::uint8_t header[kHeaderLen];
  if (Error e = ReadFull(src, header)) return std::unexpected(e);
  auto h = ParseHeader(header);
  if (!h) return std::unexpected(h.error());
  Frame f;
  if (h->length == 0) {
    f.type = h->type;
    return f;
  }
  f.payload.resize(h->length);
  if (Error e = ReadFull(src, f.payload)) return std::unexpected(e);
  f.type = h->type;
  return f;
}

std::expected<RegisterRequest, Error> ParseRegisterPayload(Bytes p) {
  RegisterRequest r;
  if (p.size() == kKeyLen) {
    std::memcpy(r.key.data(), p.data(), kKeyLen);
    return r;
  }
  if (p.size() == kKeyLen + 1) {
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

Error EncodeRegisterAck(Sink& sink, std::string_view region_id) {
  return EncodeFrame(sink, kRegisterAck, AsBytes(region_id));
}

Error EncodeRecv(Sink& sink, const PeerKey& from, Bytes data) {
  if (data.size() > kMaxRecvData) return Error::New(fmt::format("vorn: payload too large for RECV ({})", data.size()));
  std::vector<std::uint8_t> payload(kKeyLen + data.size());
  std::memcpy(payload.data(), from.data(), kKeyLen);
  if (!data.empty()) std::memcpy(payload.data() + kKeyLen, data.data(), data.size());
  return EncodeFrame(sink, kRecv, payload);
}

Error EncodePong(Sink& sink) { return EncodeFrame(sink, kPong, {}); }

Error EncodeError(Sink& sink, std::string_view reason) { return EncodeFrame(sink, kError, AsBytes(reason)); }

Error EncodeRegisterChallenge(Sink& sink, std::span<const std::uint8_t, 32> relay_pub,
                              std::span<const std::uint8_t, 32> nonce) {
  std::uint8_t payload[kChallengeLen];
  std::memcpy(payload, relay_pub.data(), 32);
  std::memcpy(payload + 32, nonce.data(), 32);
  return EncodeFrame(sink, kRegisterChallenge, payload);
}

Error CheckRegisterProofLen(std::size_t len) {
  if (len == kProofLen) return Error();
  return Error::New(fmt::format("vorn: proof payload len {}, want {}", len, kProofLen));
}

std::expected<std::array<std::uint8_t, kProofLen>, Error> DecodeRegisterProof(Bytes payload) {
  if (Error err = CheckRegisterProofLen(payload.size())) return std::unexpected(err);
  std::array<std::uint8_t, kProofLen> tag;
  std::memcpy(tag.data(), payload.data(), kProofLen);
  return tag;
}

Error EncodeEchoReply(Sink& sink, Bytes payload) { return EncodeFrame(sink, kEchoReply, payload); }

Error EncodeEchoBusy(Sink& sink) { return EncodeFrame(sink, kEchoBusy, {}); }

OwnedFrame OwnedFrame::Make(std::uint8_t type, Bytes a, Bytes b) {
  OwnedFrame f;
  std::size_t len = a.size() + b.size();
  f.size_ = static_cast<std::uint32_t>(kHeaderLen + len);
  f.data_ = std::make_unique_for_overwrite<std::uint8_t[]>(f.size_);
  PutHeader(f.data_.get(), type, len);
  if (!a.empty()) std::memcpy(f.data_.get() + kHeaderLen, a.data(), a.size());
  if (!b.empty()) std::memcpy(f.data_.get() + kHeaderLen + a.size(), b.data(), b.size());
  return f;
}

}  // namespace vorn::protocol
