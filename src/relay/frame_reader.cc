#include "relay/frame_reader.h"

#include <cstring>

#include "protocol/frame.h"

namespace vorn::relay {

using protocol::kHeaderLen;

void FrameReader::Release() {
  buf_.reset();
  cap_ = begin_ = end_ = 0;
}

// Makes room for `need` contiguous bytes from begin_.
void FrameReader::Reserve(std::size_t need) {
  std::size_t have = end_ - begin_;
  if (buf_ && begin_ + need <= cap_) return;
  if (buf_ && need <= cap_) {
    std::memmove(buf_.get(), buf_.get() + begin_, have);
  } else {
    std::size_t cap = std::max(kChunk, need);
    auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (have) std::memcpy(fresh.get(), buf_.get() + begin_, have);
    buf_ = std::move(fresh);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = have;
}

awaitable<std::expected<FrameView, Error>> FrameReader::Next() {
  for (;;) {
    std::size_t have = end_ - begin_;
    std::size_t need = kHeaderLen;
    if (have >= kHeaderLen) {
      auto h = protocol::ParseHeader(std::span<const std::uint8_t, kHeaderLen>(buf_.get() + begin_, kHeaderLen));
      if (!h) co_return std::unexpected(h.error());
      need = kHeaderLen + h->length;
      if (have >= need) {
        FrameView f{h->type, {buf_.get() + begin_ + kHeaderLen, h->length}};
        begin_ += need;
        co_return f;
      }
    }
    if (have == 0 && buf_) {
      // Between frames: take what is already there without waiting, and
      // give the buffer back before waiting on an idle connection. Let the
      // event loop run first: a peer that always has more to send must not
      // keep this loop's other connections (and their writers) waiting.
      co_await asio::post(conn_.executor(), asio::use_awaitable);
      begin_ = end_ = 0;
      auto n = conn_.TryRead({buf_.get(), cap_});
      if (!n) {
        Release();
        co_return std::unexpected(n.error());
      }
      if (*n > 0) {
        end_ = *n;
        continue;
      }
      Release();
    }
    if (have == 0) {
      if (Error e = co_await conn_.WaitReadable()) co_return std::unexpected(e);
    }
    Reserve(need);
    auto n = co_await conn_.ReadSome({buf_.get() + end_, cap_ - end_});
    if (!n) {
      Error e = n.error();
      if (e.Is(ErrEOF())) {
        // The end of the stream is clean at a frame boundary and right after
        // a complete header; inside a header or a payload it is not.
        if (have != 0 && have != kHeaderLen) e = ErrUnexpectedEOF();
      }
      co_return std::unexpected(e);
    }
    end_ += *n;
  }
}

}  // namespace vorn::relay
