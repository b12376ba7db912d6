#include "relay/frame_reader.h"

#include <cstring>
#include <vector>

#include "protocol/frame.h"

namespace vorn::relay {

using protocol::kHeaderLen;

namespace {

// Read buffers of the standard size that readers on this thread gave back
// while their connections went quiet; taken again by the next reader that
// has bytes to read. Spares a large allocation (and its release, often in
// another thread's turn) for every burst a connection receives.
class SpareBuffers {
 public:
  static constexpr std::size_t kMax = 8;
  ~SpareBuffers() { gone = true; }
  std::unique_ptr<std::uint8_t[]> Take() {
    if (gone || list_.empty()) return nullptr;
    auto b = std::move(list_.back());
    list_.pop_back();
    return b;
  }
  void Give(std::unique_ptr<std::uint8_t[]> b) {
    if (gone || list_.size() >= kMax) return;  // b is freed
    list_.push_back(std::move(b));
  }
  // Set once this thread's instance is destroyed (at thread exit); later
  // readers on the thread allocate and free directly.
  static thread_local bool gone;

 private:
  std::vector<std::unique_ptr<std::uint8_t[]>> list_;
};

thread_local bool SpareBuffers::gone = false;
thread_local SpareBuffers spares;

}  // namespace

void FrameReader::Release() {
  if (buf_ && cap_ == kChunk && !SpareBuffers::gone) spares.Give(std::move(buf_));
  buf_.reset();
  cap_ = begin_ = end_ = 0;
  drained_ = false;
}

// Makes room for `need` contiguous bytes from begin_.
void FrameReader::Reserve(std::size_t need) {
  std::size_t have = end_ - begin_;
  if (buf_ && cap_ >= kChunk && begin_ + need <= cap_) return;
  if (buf_ && cap_ >= kChunk && need <= cap_) {
    std::memmove(buf_.get(), buf_.get() + begin_, have);
  } else {
    std::size_t cap = std::max(kChunk, need);
    std::unique_ptr<std::uint8_t[]> fresh;
    if (cap == kChunk && !SpareBuffers::gone) fresh = spares.Take();
    if (!fresh) fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
    if (have) std::memcpy(fresh.get(), buf_.get() + begin_, have);
    buf_ = std::move(fresh);
    cap_ = cap;
  }
  begin_ = 0;
  end_ = have;
}

void FrameReader::Shrink() {
  const std::size_t have = end_ - begin_;
  const std::size_t cap = std::max(kMinHold, 2 * have);
  if (cap_ <= cap) return;
  auto fresh = std::make_unique_for_overwrite<std::uint8_t[]>(cap);
  std::memcpy(fresh.get(), buf_.get() + begin_, have);
  if (cap_ == kChunk && !SpareBuffers::gone) spares.Give(std::move(buf_));
  buf_ = std::move(fresh);
  cap_ = cap;
  begin_ = 0;
  end_ = have;
}

std::optional<std::expected<FrameView, Error>> FrameReader::TryNext() {
  std::size_t have = end_ - begin_;
  if (have < kHeaderLen) return std::nullopt;
  auto h = protocol::ParseHeader(std::span<const std::uint8_t, kHeaderLen>(buf_.get() + begin_, kHeaderLen));
  if (!h) return std::unexpected(h.error());
  std::size_t need = kHeaderLen + h->length;
  if (have < need) return std::nullopt;
  FrameView f{h->type, {buf_.get() + begin_ + kHeaderLen, h->length}};
  begin_ += need;
  return f;
}

awaitable<Error> FrameReader::ReadInsideFrame(std::size_t need) {
  const std::size_t have = end_ - begin_;
  // The stream ending inside a header or a payload is not clean; right
  // after a complete header it is.
  auto failed = [have](Error e) {
    if (e.Is(ErrEOF()) && have != kHeaderLen) e = ErrUnexpectedEOF();
    return e;
  };
  // A busy peer's next bytes usually come within a turn of the loop.
  co_await asio::post(conn_.executor(), asio::use_awaitable);
  Reserve(need);
  auto n = conn_.TryRead({buf_.get() + end_, cap_ - end_});
  if (n && *n == 0) {
    // Quiet: wait holding about what has arrived of the frame, not what
    // its header announced; then read into a full buffer again.
    Shrink();
    if (Error e = co_await conn_.WaitReadable()) co_return e;
    Reserve(need);
    n = conn_.TryRead({buf_.get() + end_, cap_ - end_});
    if (n && *n == 0) {
      // Woken without a byte to take (a TLS record not complete yet): wait
      // in the read itself, again holding little.
      Shrink();
      n = co_await conn_.ReadSome({buf_.get() + end_, cap_ - end_});
    }
  }
  if (!n) co_return failed(n.error());
  drained_ = *n < cap_ - end_;
  end_ += *n;
  co_return Error();
}

awaitable<std::expected<FrameView, Error>> FrameReader::Next() {
  // The end of the stream is clean at a frame boundary and right after a
  // complete header; inside a header or a payload it is not.
  auto failed_read = [](Error e, std::size_t have) {
    if (e.Is(ErrEOF()) && have != 0 && have != kHeaderLen) e = ErrUnexpectedEOF();
    return e;
  };
  for (;;) {
    if (auto f = TryNext()) co_return std::move(*f);
    std::size_t have = end_ - begin_;
    std::size_t need = kHeaderLen;
    if (have >= kHeaderLen) {
      // Part of a frame is buffered: read at least the rest of it.
      need += protocol::ParseHeader(std::span<const std::uint8_t, kHeaderLen>(buf_.get() + begin_, kHeaderLen))->length;
    }
    if (have == 0 && buf_ && !drained_) {
      // Between frames, after a read that filled the buffer: take what is
      // already there without waiting. Let the event loop run first: a
      // peer that always has more to send must not keep this loop's other
      // connections (and their writers) waiting.
      co_await asio::post(conn_.executor(), asio::use_awaitable);
      if (cap_ < kChunk) {
        // A buffer made small for a wait inside a frame: a full one again.
        Release();
        Reserve(kHeaderLen);
      }
      begin_ = end_ = 0;
      auto n = conn_.TryRead({buf_.get(), cap_});
      if (!n) {
        Release();
        co_return std::unexpected(n.error());
      }
      if (*n > 0) {
        end_ = *n;
        drained_ = *n < cap_;
        continue;
      }
    }
    if (have == 0) {
      // Nothing buffered and the stream had no more bytes at the last read:
      // give the buffer back before waiting on a quiet connection, and read
      // what woke the wait without another trip through the event loop.
      Release();
      if (Error e = co_await conn_.WaitReadable()) co_return std::unexpected(e);
      Reserve(need);
      auto n = conn_.TryRead({buf_.get() + end_, cap_ - end_});
      if (!n) co_return std::unexpected(n.error());
      if (*n > 0) {
        end_ += *n;
        drained_ = *n < cap_ - (end_ - *n);
        continue;
      }
      // Woken without a byte to take (a TLS record not complete yet): wait
      // in the read below, holding little.
    } else if (drained_) {
      if (Error e = co_await ReadInsideFrame(need)) co_return std::unexpected(e);
      continue;
    } else {
      // The last read filled the buffer: more is likely waiting. Take it
      // into a full buffer without waiting.
      Reserve(need);
      auto n = conn_.TryRead({buf_.get() + end_, cap_ - end_});
      if (!n) co_return std::unexpected(failed_read(n.error(), have));
      if (*n > 0) {
        drained_ = *n < cap_ - end_;
        end_ += *n;
        continue;
      }
    }
    // The stream has nothing now: wait in the read holding at most
    // max(kMinHold, twice what is buffered), whatever the frame announced.
    Shrink();
    const std::size_t room = cap_ - end_;
    auto n = co_await conn_.ReadSome({buf_.get() + end_, room});
    if (!n) co_return std::unexpected(failed_read(n.error(), have));
    end_ += *n;
    drained_ = *n < room;
  }
}

}  // namespace vorn::relay
