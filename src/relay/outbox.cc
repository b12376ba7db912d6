/*
 * Keeps a linked list of byte blocks from head_, the oldest, to tail_, where Append copies new
 * frames. Take hands out each block's bytes between taken and end and moves next_take_ along
 * without freeing anything; Done later frees the blocks behind it. count_ and bytes_ therefore
 * drop at Take, not at Done. No frame is split over two blocks, so the counting functions can walk
 * headers within one span.
 */
#include "relay/outbox.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "protocol/frame.h"

namespace vorn::relay {

// The struct and its bytes share one allocation, with data() starting just past the struct, so a
// block must be released through FreeBlock.
Outbox::Block* Outbox::NewBlock(std::size_t cap) {
  void* mem = ::operator new(sizeof(Block) + cap);
  return new (mem) Block{nullptr, static_cast<std::uint32_t>(cap), 0, 0, 0};
}

void Outbox::FreeBlock(Block* b) {
  b->~Block();
  ::operator delete(b);
}

Outbox::~Outbox() {
  while (head_) {
    Block* next = head_->next;
    FreeBlock(head_);
    head_ = next;
  }
}

bool Outbox::Fits(std::size_t len) const {
  return count_ < limit_ && (count_ == 0 || bytes_ + protocol::kHeaderLen + len <= max_bytes_);
}

void Outbox::Append(std::uint8_t type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  const std::size_t len = a.size() + b.size();
  const std::size_t need = protocol::kHeaderLen + len;
  // end never exceeds cap, so the subtraction cannot wrap. Room too small for the whole frame
  // stays unused.
  if (!tail_ || tail_->cap - tail_->end < need) {
    Block* blk = NewBlock(std::max<std::size_t>(next_cap_, need));
    // Successive capacities are 4096, 8192, 16384, 32768, then 65536 from there on.
    next_cap_ = static_cast<std::uint32_t>(std::min<std::size_t>(next_cap_ * 2, kMaxBlock));
    if (tail_) tail_->next = blk;
    else head_ = blk;
    tail_ = blk;
    if (!next_take_) next_take_ = blk;
  }
  std::uint8_t* dst = tail_->data() + tail_->end;
  protocol::PutHeader(dst, type, len);
  dst += protocol::kHeaderLen;
  if (!a.empty()) std::memcpy(dst, a.data(), a.size());
  if (!b.empty()) std::memcpy(dst + a.size(), b.data(), b.size());
  tail_->end += static_cast<std::uint32_t>(need);
  ++tail_->frames;
  ++count_;
  bytes_ += need;
}

std::size_t Outbox::Take(std::size_t max_bytes, std::vector<asio::const_buffer>& out) {
  std::size_t bytes = 0;  // taken by this call
  std::size_t frames = 0;
  Block* b = next_take_;
  while (b) {
    if (b->taken < b->end) {
      // Tested before a block is added, so the total can overshoot: with max_bytes 5000 and blocks
      // of 4000, 8000 and 100 bytes, the first two are taken, 12000 bytes.
      if (bytes > 0 && bytes >= max_bytes) break;
      out.emplace_back(b->data() + b->taken, b->end - b->taken);
      bytes += b->end - b->taken;
      frames += b->frames;
      b->taken = b->end;
      b->frames = 0;
    }
    // next_take_ must stay on the tail instead of becoming null: later frames may land in this
    // same block, and Append sets next_take_ only when it adds a block.
    if (b == tail_) break;
    b = b->next;
  }
  next_take_ = b;
  count_ -= static_cast<std::uint32_t>(frames);
  bytes_ -= bytes;
  return frames;
}

void Outbox::Done() {
  // Every block before the tail is taken completely once the take moved
  // past it; the tail only when nothing was appended since.
  while (head_ && head_ != next_take_ && head_ != tail_) {
    Block* next = head_->next;
    FreeBlock(head_);
    head_ = next;
  }
  if (head_ && head_ == tail_ && head_->taken == head_->end) {
    FreeBlock(head_);
    head_ = tail_ = next_take_ = nullptr;
    next_cap_ = kFirstBlock;
  }
}

namespace {

// Frames of `type` in [p, p + n), whole frames back to back.
std::size_t CountIn(const std::uint8_t* p, std::size_t n, std::uint8_t type) {
  std::size_t count = 0;
  for (std::size_t at = 0; at + protocol::kHeaderLen <= n;) {
    if (p[at + 4] == type) ++count;
    at += protocol::kHeaderLen + ((std::size_t{p[at + 5]} << 8) | p[at + 6]);
  }
  return count;
}

}  // namespace

std::size_t Outbox::CountQueued(std::uint8_t type) const {
  std::size_t count = 0;
  for (const Block* b = next_take_; b; b = b->next)
    count += CountIn(const_cast<Block*>(b)->data() + b->taken, b->end - b->taken, type);
  return count;
}

std::size_t CountUnwritten(std::span<const asio::const_buffer> bufs, std::size_t written, std::uint8_t type) {
  std::size_t count = 0;
  for (const auto& buf : bufs) {
    const auto* p = static_cast<const std::uint8_t*>(buf.data());
    for (std::size_t at = 0; at + protocol::kHeaderLen <= buf.size();) {
      const std::size_t len = protocol::kHeaderLen + ((std::size_t{p[at + 5]} << 8) | p[at + 6]);
      // A frame cut off by the end of the write counts too: with frames ending at 100 and 250 and
      // written at 150, the second is counted.
      if (written < at + len && p[at + 4] == type) ++count;
      at += len;
    }
    // Makes written relative to the next span: 300 written over a span of 200 leaves 100.
    written = written > buf.size() ? written - buf.size() : 0;
  }
  return count;
}

std::size_t Outbox::blocks() const {
  std::size_t n = 0;
  for (Block* b = head_; b; b = b->next) ++n;
  return n;
}

}  // namespace vorn::relay
