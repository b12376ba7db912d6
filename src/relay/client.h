// The send side of one registered connection: two bounded queues of encoded
// frames (data: RECV and ECHO_REPLY, 256 frames; control: PONG, ECHO_BUSY
// and ERROR, 16 frames), the writer task that drains them onto the
// connection with control frames first, and a once-only Close.
//
// Thread-safety: Enqueue, EnqueueCtrl and Close may be called from any
// thread at any time; offers never wait. WriteLoop runs on the
// connection's event loop and is the only writer of the connection once
// started. Frames still queued when the client closes are abandoned.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "asio/asio.h"
#include "protocol/frame.h"
#include "relay/conn.h"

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
  // Frames written in one gather write at most.
  static constexpr std::size_t kMaxBatch = 64;

  explicit Client(std::shared_ptr<Conn> conn);

  // Offers a frame to the data (control) queue without waiting; false when
  // the queue is full or the client is closed.
  bool Enqueue(protocol::OwnedFrame frame) { return Offer(data_, std::move(frame)); }
  bool EnqueueCtrl(protocol::OwnedFrame frame) { return Offer(ctrl_, std::move(frame)); }

  // The writer task: writes queued frames (control first) until the client
  // is closed or a write fails; a failed write counts one
  // client_disconnected drop and closes the client.
  static awaitable<void> WriteLoop(std::shared_ptr<Client> self);

  // Fires the closed signal and shuts the connection down; runs once, later
  // callers wait until that has finished. Any thread.
  void Close();
  bool closed() const { return done_.load(std::memory_order_acquire); }
  // Whether an offer to the data queue would be refused now. A hint only
  // (the queue may change right after); lets routing skip encoding a frame
  // that would be dropped anyway.
  bool DataFull() {
    if (done_.load(std::memory_order_acquire)) return true;
    std::lock_guard lock(mu_);
    return data_.full();
  }
  // Whether control frames wait for the writer.
  bool CtrlPending() {
    std::lock_guard lock(mu_);
    return !ctrl_.empty();
  }

  Conn& conn() { return *conn_; }

 private:
  bool Offer(FrameQueue& q, protocol::OwnedFrame frame);
  void Wake();

  std::shared_ptr<Conn> conn_;
  std::mutex mu_;  // guards the queues and writer_waiting_
  FrameQueue data_{kDataQueue};
  FrameQueue ctrl_{kCtrlQueue};
  bool writer_waiting_ = false;
  std::atomic<bool> done_{false};
  std::mutex close_mu_;
  bool close_ran_ = false;
  asio::steady_timer wake_;  // the writer sleeps on it; cancelled to wake
};

}  // namespace vorn::relay
