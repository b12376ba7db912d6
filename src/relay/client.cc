#include "relay/client.h"

#include <algorithm>
#include <cassert>
#include <optional>
#include <utility>

#include "asio/task.h"
#include "relay/relay_metrics.h"

namespace vorn::relay {

void FrameQueue::Push(protocol::OwnedFrame f) {
  if (count_ == ring_.size()) {
    std::size_t cap = ring_.empty() ? 4 : ring_.size() * 2;
    std::vector<protocol::OwnedFrame> grown(cap);
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) & (ring_.size() - 1)] = std::move(f);
  ++count_;
}

protocol::OwnedFrame FrameQueue::Pop() {
  protocol::OwnedFrame f = std::move(ring_[head_]);
  head_ = (head_ + 1) & (ring_.size() - 1);
  if (--count_ == 0) {
    head_ = 0;
    if (ring_.size() > 8) std::vector<protocol::OwnedFrame>().swap(ring_);
  }
  return f;
}

Client::Client(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

void Client::Move(Writer from, Writer to) {
  // The transitions of the writer state (client.h); anything else is a
  // fault of the send path.
  [[maybe_unused]] const bool allowed =
      writer_ == from &&
      ((from == Writer::kHandler && (to == Writer::kIdle || to == Writer::kTask)) ||
       (from == Writer::kIdle && (to == Writer::kTask || to == Writer::kDirect)) ||
       (from == Writer::kDirect && (to == Writer::kIdle || to == Writer::kTask)) ||
       (from == Writer::kTask && to == Writer::kIdle));
  assert(allowed);
  writer_ = to;
}

void Client::CountLost(std::size_t n) {
  if (n) Metrics().drop_client_disconnected.Add(n);
}

bool Client::ClaimTask() {
  if (writer_ != Writer::kIdle) return false;
  Move(Writer::kIdle, Writer::kTask);
  return true;
}

bool Client::Enqueue(std::uint8_t type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (done_.load(std::memory_order_acquire)) return false;
  bool spawn;
  {
    std::lock_guard lock(mu_);
    // Under the lock: Close counts what is queued, so nothing may join after.
    if (done_.load(std::memory_order_relaxed) || !data_.Fits(a.size() + b.size())) return false;
    data_.Append(type, a, b);
    spawn = ClaimTask();
  }
  if (spawn) SpawnWriter();
  return true;
}

Client::Offered Client::EnqueueDeferred(std::uint8_t type, std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b) {
  for (bool flushed = false;; flushed = true) {
    if (done_.load(std::memory_order_acquire)) return Offered::kRefused;
    {
      std::lock_guard lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return Offered::kRefused;
      if (data_.Fits(a.size() + b.size())) {
        data_.Append(type, a, b);
        return writer_ == Writer::kIdle ? Offered::kFlushNeeded : Offered::kQueued;
      }
      // Full. Where nobody writes and this thread may, the frames of this
      // read batch only wait for the flush at its end: written now (below),
      // then offered again. Otherwise the sender waits for room, unless
      // the receiver is stalled (client.h).
      if (flushed || writer_ != Writer::kIdle || !conn_->WritableFromAnyThread()) {
        const auto now = std::chrono::steady_clock::now();
        if (full_since_ == std::chrono::steady_clock::time_point{}) full_since_ = now;
        return now - full_since_ >= kStallBound ? Offered::kRefused : Offered::kWaitForRoom;
      }
    }
    Flush();
  }
}

bool Client::Stalled(std::chrono::steady_clock::time_point now) {
  std::lock_guard lock(mu_);
  return full_since_ != std::chrono::steady_clock::time_point{} && now - full_since_ >= kStallBound;
}

std::vector<std::shared_ptr<asio::steady_timer>> Client::TookFrames() {
  full_since_ = {};
  return std::exchange(room_waiters_, {});
}

void Client::WakeRoomWaiters(std::vector<std::shared_ptr<asio::steady_timer>> waiters) {
  // Each timer belongs to its waiting task's loop: cancelled there.
  for (auto& t : waiters) {
    auto ex = t->get_executor();
    asio::post(ex, [t = std::move(t)] { t->cancel(); });
  }
}

awaitable<void> Client::WaitForRoom(std::shared_ptr<Client> to, asio::any_io_executor own, std::size_t len) {
  // Woken by the next take (or the close); the timer also bounds each wait,
  // so that a stall is noticed without a wake.
  static constexpr auto kRecheck = std::chrono::milliseconds(5);
  auto timer = std::make_shared<asio::steady_timer>(own);
  for (;;) {
    {
      std::lock_guard lock(to->mu_);
      if (to->done_.load(std::memory_order_relaxed) || to->data_.Fits(len)) co_return;
      const auto now = std::chrono::steady_clock::now();
      if (to->full_since_ != std::chrono::steady_clock::time_point{} && now - to->full_since_ >= kStallBound)
        co_return;
      if (std::find(to->room_waiters_.begin(), to->room_waiters_.end(), timer) == to->room_waiters_.end())
        to->room_waiters_.push_back(timer);
    }
    timer->expires_after(kRecheck);
    boost::system::error_code ec;
    co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
}

void Client::Flush() {
  bool task;
  {
    std::lock_guard lock(mu_);
    if (writer_ != Writer::kIdle || done_.load(std::memory_order_acquire)) return;
    if (ctrl_.empty() && data_.empty()) return;
    // Control frames go first, and only the task writes them; so does
    // every write of a stream only its loop may write.
    task = !ctrl_.empty() || !conn_->WritableFromAnyThread();
    Move(Writer::kIdle, task ? Writer::kTask : Writer::kDirect);
  }
  if (task) SpawnWriter();
  else WriteDirect();
}

void Client::WriteDirect() {
  thread_local std::vector<asio::const_buffer> bufs;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  // A few rounds while offers keep arriving; then the task takes over.
  for (int round = 0; round < 4; ++round) {
    std::size_t total = 0;
    {
      std::lock_guard lock(mu_);
      if (done_.load(std::memory_order_relaxed)) return;  // kDirect stays: no writer runs for a closed client
      if (!ctrl_.empty()) break;  // control frames go first: the task writes them
      (void)data_.Take(kMaxWriteBytes, bufs);
      waiters = TookFrames();
    }
    WakeRoomWaiters(std::move(waiters));
    for (const auto& b : bufs) total += b.size();
    auto n = conn_->WriteNow(bufs);
    if (!n) {
      const std::size_t lost = CountUnwritten(bufs, 0, protocol::kRecv);
      {
        std::lock_guard lock(mu_);
        data_.Done();
      }
      bufs.clear();
      CountLost(lost);
      Close();  // the state stays kDirect: no writer runs for a closed client
      return;
    }
    if (*n < total) {
      HandOver(bufs, *n);
      bufs.clear();
      return;
    }
    bufs.clear();
    std::lock_guard lock(mu_);
    data_.Done();
    if (ctrl_.empty() && data_.empty()) {
      Move(Writer::kDirect, Writer::kIdle);
      return;
    }
  }
  {
    std::lock_guard lock(mu_);
    Move(Writer::kDirect, Writer::kTask);
  }
  SpawnWriter();
}

void Client::HandOver(std::span<const asio::const_buffer> bufs, std::size_t off) {
  const std::size_t packets = CountUnwritten(bufs, off, protocol::kRecv);
  {
    std::lock_guard lock(mu_);
    // Closed meanwhile: Close counted only what was queued, and the task
    // will not write these.
    if (done_.load(std::memory_order_relaxed)) CountLost(packets);
    else unfinished_packets_ = packets;
    for (const auto& b : bufs) {
      if (off >= b.size()) {
        off -= b.size();
        continue;
      }
      unfinished_.emplace_back(static_cast<const std::uint8_t*>(b.data()) + off, b.size() - off);
      off = 0;
    }
    Move(Writer::kDirect, Writer::kTask);
  }
  SpawnWriter();
}

bool Client::DataQueueFits(std::size_t len) {
  std::lock_guard lock(mu_);
  return data_.Fits(len);
}

bool Client::EnqueueCtrl(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (done_.load(std::memory_order_acquire)) return false;
  bool spawn;
  {
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed) || ctrl_.full()) return false;
    ctrl_.Push(protocol::OwnedFrame::Make(type, payload));
    spawn = ClaimTask();
  }
  if (spawn) SpawnWriter();
  return true;
}

void Client::SpawnWriter() {
  // Through a post even on the writer's own thread: the offering task
  // finishes its turn first, and the task is made (and later freed) on the
  // connection's own thread. A writer that cannot be started (no memory
  // for the post or for the task) closes its client at once: no frame
  // would ever leave its queues, and the handler must end the connection.
  try {
    asio::post(conn_->executor(), [self = shared_from_this()]() mutable {
      try {
        auto ex = self->conn_->executor();
        // A writer that dies closes its client, so the handler ends the
        // connection instead of leaving frames queued for nobody.
        std::weak_ptr<Client> weak = self;
        StartConnectionTask(ex, "client writer", WriteLoop(self), [weak](const Error&) {
          if (auto c = weak.lock()) c->Close();
        });
      } catch (...) {
        self->Close();
      }
    });
  } catch (...) {
    Close();
  }
}

void Client::StartWriting() {
  bool spawn;
  {
    std::lock_guard lock(mu_);
    spawn = !ctrl_.empty() || !data_.empty();
    Move(Writer::kHandler, spawn ? Writer::kTask : Writer::kIdle);
  }
  if (spawn) SpawnWriter();
}

void Client::Close() {
  ended_.store(true, std::memory_order_release);
  std::lock_guard lock(mu_);
  if (close_ran_) return;
  close_ran_ = true;
  done_.store(true, std::memory_order_release);
  // Senders waiting for room go on (and find the client closed).
  WakeRoomWaiters(std::exchange(room_waiters_, {}));
  // Nothing more is taken or offered (both check done_ under mu_): what is
  // queued or handed over now is lost. A write in progress counts its own.
  CountLost(data_.CountQueued(protocol::kRecv) + unfinished_packets_);
  unfinished_packets_ = 0;
  // Under the lock, so a later caller returns only once this is done.
  conn_->Shutdown();
}

awaitable<void> Client::WriteLoop(std::shared_ptr<Client> self) {
  std::vector<protocol::OwnedFrame> ctrl;
  std::vector<asio::const_buffer> bufs;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  for (;;) {
    // RECV frames of this write when it is the rest of a direct one; for a
    // write of taken frames, counted from bufs only if it fails.
    std::optional<std::size_t> handed_packets;
    {
      std::lock_guard lock(self->mu_);
      if (self->done_.load(std::memory_order_acquire)) {
        self->Move(Writer::kTask, Writer::kIdle);
        co_return;
      }
      if (!self->unfinished_.empty()) {
        // The rest of a write another thread began: frames are never cut.
        bufs.swap(self->unfinished_);
        handed_packets = std::exchange(self->unfinished_packets_, 0);
      } else {
        // Control frames waiting now go ahead of every data frame; data
        // frames follow in the same write only because the control queue
        // was found empty after them.
        while (!self->ctrl_.empty()) ctrl.push_back(self->ctrl_.Pop());
        for (const auto& f : ctrl) bufs.emplace_back(f.data(), f.size());
        if (self->ctrl_.empty() && self->data_.Take(kMaxWriteBytes, bufs) > 0) waiters = self->TookFrames();
      }
      if (bufs.empty()) {
        self->Move(Writer::kTask, Writer::kIdle);
        co_return;
      }
    }
    WakeRoomWaiters(std::move(waiters));
    self->conn_->SetWriteDeadline(Conn::Clock::now() + kFrameWriteTimeout);
    Error err = co_await self->conn_->Write(bufs);
    // Counted before Done gives the bytes back.
    const std::size_t lost =
        !err ? 0 : handed_packets ? *handed_packets : CountUnwritten(bufs, 0, protocol::kRecv);
    bool more;
    {
      std::lock_guard lock(self->mu_);
      self->data_.Done();
      more = !self->ctrl_.empty() || !self->data_.empty();
    }
    ctrl.clear();
    bufs.clear();
    if (err) {
      CountLost(lost);
      self->Close();
      co_return;
    }
    // A write that did not have to wait never left this task: let the rest
    // of the event loop run before the next one.
    if (more) co_await asio::post(self->conn_->executor(), asio::use_awaitable);
  }
}

}  // namespace vorn::relay
