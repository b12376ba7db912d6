// The send side of one registered connection: two bounded queues of encoded
// frames (data: RECV and ECHO_REPLY, 256 frames, stored back to back in an
// Outbox; control: PONG, ECHO_BUSY and ERROR, 16 frames), the writer task
// that drains them onto the connection with control frames first, and a
// once-only Close.
//
// Thread-safety: Enqueue, EnqueueCtrl and Close may be called from any
// thread at any time; offers never wait (they copy the frame under a short
// lock). The writer task runs on the connection's event loop only while
// frames wait, and is then the only writer of the connection. Frames still
// queued when the client closes are abandoned.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "asio/asio.h"
#include "protocol/frame.h"
#include "relay/conn.h"
#include "relay/outbox.h"

namespace vorn::relay {

// A bounded FIFO whose storage grows with use and is given back when it
// empties, so an idle client holds no queue memory.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : limit_(capacity) {}
  bool full() const { return count_ == limit_; }
  bool empty() const { return count_ == 0; }
  std::size_t size() const { return count_; }
  // Appends; the caller has checked !full().
  void Push(protocol::OwnedFrame f);
  protocol::OwnedFrame Pop();

 private:
  std::vector<protocol::OwnedFrame> ring_;  // size is a power of two, or 0
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  std::size_t limit_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  static constexpr std::size_t kDataQueue = 256;
  static constexpr std::size_t kCtrlQueue = 16;
  static constexpr auto kFrameWriteTimeout = std::chrono::seconds(10);
  // Bytes of data frames taken for one write at most (whole blocks, so a
  // write may exceed it by less than one block).
  static constexpr std::size_t kMaxWriteBytes = 256 * 1024;

  explicit Client(std::shared_ptr<Conn> conn);

  // Offers a data frame of `type` whose payload is `a` followed by `b`
  // (together at most 65535 bytes) without waiting; false when the queue
  // is full or the client is closed.
  bool Enqueue(std::uint8_t type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
  // What an offer that may leave the writing to the caller did.
  enum class Offered { kRefused, kQueued, kFlushNeeded };
  // Offers a data frame like Enqueue, but when no writer runs it starts
  // none: it answers kFlushNeeded and the caller must call Flush() later
  // (before it waits on anything), so that several frames go out in one
  // write.
  Offered EnqueueDeferred(std::uint8_t type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
  // Writes waiting frames if no writer runs: on the calling thread, as far
  // as the connection takes them at once when it can be written from any
  // thread, and by the writer task for the rest. Any thread.
  void Flush();

  // Offers a control frame the same way.
  bool EnqueueCtrl(std::uint8_t type, std::span<const std::uint8_t> payload = {});

  // Lets the writer run: called once by the handler after it wrote
  // REGISTER_ACK itself; frames offered before then wait for this.
  // Connection's event loop.
  void StartWriting();

  // Marks the client closed and shuts the connection down; runs once,
  // later callers return once that has finished. Any thread.
  void Close();
  bool closed() const { return done_.load(std::memory_order_acquire); }
  // Whether control frames wait for the writer.
  bool CtrlPending() {
    std::lock_guard lock(mu_);
    return !ctrl_.empty();
  }

  Conn& conn() { return *conn_; }

 private:
  // The writer task, started on the connection's event loop when frames
  // wait and no writer runs: writes queued frames (control first) until
  // the queues are empty, then ends, so an idle client holds no task. A
  // failed write counts one client_disconnected drop and closes the
  // client (no later writer starts).
  static awaitable<void> WriteLoop(std::shared_ptr<Client> self);
  // Called with mu_ held after a frame was queued: whether the caller must
  // start a writer (after unlocking).
  bool ClaimWriter();
  void SpawnWriter();

  // Hands `bufs` (taken, with `off` bytes of the first already written) to
  // the writer task.
  void HandOver(std::span<const asio::const_buffer> bufs, std::size_t off);

  std::shared_ptr<Conn> conn_;
  std::mutex mu_;  // guards the queues, unfinished_, writer_ and close_ran_
  Outbox data_{kDataQueue};
  FrameQueue ctrl_{kCtrlQueue};
  // Taken data bytes a write on another thread could not finish; the writer
  // task writes them first.
  std::vector<asio::const_buffer> unfinished_;
  // A writer runs or is about to (or the handler still writes itself).
  bool writer_ = true;
  std::atomic<bool> done_{false};
  bool close_ran_ = false;
};

}  // namespace vorn::relay
