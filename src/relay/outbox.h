// The data queue of one client: a bounded FIFO of encoded frames stored
// back to back in byte blocks, so that queuing a frame is one copy into a
// block (no allocation per frame) and the writer sends many frames from a
// few contiguous spans.
//
// The queue is bounded by a number of frames and by the bytes of the frames
// queued and not yet taken (an empty queue takes any one frame). Frames leave it when the
// writer takes them (Take); their bytes stay in place, untouched by later
// appends, until the writer reports them written (Done). Blocks are
// allocated as frames arrive and all given back once the queue is empty
// and its taken bytes are done, so an idle client holds no block.
//
// Thread-safety: none. The owner (Client) guards every call with its lock;
// the spans returned by Take may be read without the lock until Done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "asio/asio.h"

namespace vorn::relay {

class Outbox {
 public:
  // Block capacities: the first block after the queue was empty holds
  // kFirstBlock bytes, each further one twice the previous up to
  // kMaxBlock, so a client that receives now and then holds little while
  // a busy one writes large spans. A frame larger than the block gets a
  // block of its own size.
  static constexpr std::size_t kFirstBlock = 4 * 1024;
  static constexpr std::size_t kMaxBlock = 64 * 1024;

  // At most `max_frames` frames and `max_bytes` bytes queued (no byte
  // bound when left out).
  explicit Outbox(std::size_t max_frames, std::size_t max_bytes = SIZE_MAX)
      : limit_(max_frames), max_bytes_(max_bytes) {}
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Frames queued and not yet taken.
  std::size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // Bytes of the frames queued and not yet taken, headers included.
  std::size_t bytes() const { return bytes_; }
  // Whether a frame with a payload of `len` bytes may be appended now.
  bool Fits(std::size_t len) const;
  // Whether not even the smallest frame fits.
  bool full() const { return !Fits(0); }

  // Appends one frame: the header for `type` and a payload of `a` followed
  // by `b` (together at most 65535 bytes). The caller has checked Fits().
  void Append(std::uint8_t type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});

  // Takes queued frames in order, whole blocks at a time, until about
  // `max_bytes` are taken (at least one block when any frame is queued),
  // and appends their bytes to `out`. Returns the number of frames taken.
  // Take may be called again before Done; the spans stay valid until Done.
  std::size_t Take(std::size_t max_bytes, std::vector<asio::const_buffer>& out);

  // Every span handed out by Take has been written (or abandoned): gives
  // their storage back, and every block once nothing is queued.
  void Done();

  // Blocks held now (for tests and accounting).
  std::size_t blocks() const;

  // Frames of `type` queued and not yet taken. Walks their headers: for the
  // accounting of a closed client, not for the fast path.
  std::size_t CountQueued(std::uint8_t type) const;

 private:
  struct Block {
    Block* next;
    std::uint32_t cap;
    std::uint32_t taken;   // bytes before this offset were handed out by Take
    std::uint32_t end;     // bytes appended so far
    std::uint32_t frames;  // frames in [taken, end)
    std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(this + 1); }
  };
  static Block* NewBlock(std::size_t cap);
  static void FreeBlock(Block* b);

  Block* head_ = nullptr;  // oldest block still holding bytes not done
  Block* tail_ = nullptr;  // block appended to
  Block* next_take_ = nullptr;  // first block with bytes not yet taken
  std::uint32_t count_ = 0;
  std::size_t bytes_ = 0;  // of the frames queued and not yet taken
  std::uint32_t next_cap_ = kFirstBlock;
  std::size_t limit_;
  std::size_t max_bytes_;
};

// Frames of `type` in `bufs` (spans of whole encoded frames back to back, as
// Take hands them out) that end after the first `written` bytes: those a
// write that stopped there did not deliver.
std::size_t CountUnwritten(std::span<const asio::const_buffer> bufs, std::size_t written, std::uint8_t type);

}  // namespace vorn::relay
