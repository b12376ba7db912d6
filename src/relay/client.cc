#include "relay/client.h"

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

bool Client::Enqueue(std::uint8_t type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (done_.load(std::memory_order_acquire)) return false;
  std::move_only_function<void()> w;
  {
    std::lock_guard lock(mu_);
    if (data_.full()) return false;
    data_.Append(type, a, b);
    w = TakeWaiter();
  }
  if (w) Wake(std::move(w));
  return true;
}

bool Client::EnqueueCtrl(std::uint8_t type, std::span<const std::uint8_t> payload) {
  if (done_.load(std::memory_order_acquire)) return false;
  std::move_only_function<void()> w;
  {
    std::lock_guard lock(mu_);
    if (ctrl_.full()) return false;
    ctrl_.Push(protocol::OwnedFrame::Make(type, payload));
    w = TakeWaiter();
  }
  if (w) Wake(std::move(w));
  return true;
}

std::move_only_function<void()> Client::TakeWaiter() { return std::move(waiter_); }

void Client::Wake(std::move_only_function<void()> h) {
  asio::post(conn_->executor(), [h = std::move(h)]() mutable { std::move(h)(); });
}

void Client::Close() {
  std::move_only_function<void()> w;
  {
    std::lock_guard lock(mu_);
    if (close_ran_) return;
    close_ran_ = true;
    done_.store(true, std::memory_order_release);
    w = TakeWaiter();
    // Under the lock, so a later caller returns only once this is done.
    conn_->Shutdown();
  }
  if (w) Wake(std::move(w));
}

void Client::Abandon() {
  std::move_only_function<void()> w;
  {
    std::lock_guard lock(mu_);
    done_.store(true, std::memory_order_release);
    w = TakeWaiter();
  }
}

awaitable<void> Client::WaitForWork() {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [this](auto handler) {
        std::move_only_function<void()> h(
            [handler = std::move(handler)]() mutable { std::move(handler)(); });
        {
          std::lock_guard lock(mu_);
          if (ctrl_.empty() && data_.empty() && !done_.load(std::memory_order_acquire)) {
            waiter_ = std::move(h);
            return;
          }
        }
        // Work arrived between the look at the queues and the suspension.
        Wake(std::move(h));
      },
      asio::use_awaitable);
}

awaitable<void> Client::WriteLoop(std::shared_ptr<Client> self) {
  std::vector<protocol::OwnedFrame> ctrl;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    bool more;
    {
      std::lock_guard lock(self->mu_);
      if (self->done_.load(std::memory_order_acquire)) co_return;
      // Control frames waiting now go ahead of every data frame; data
      // frames follow in the same write only because the control queue was
      // found empty after them.
      while (!self->ctrl_.empty()) ctrl.push_back(self->ctrl_.Pop());
      for (const auto& f : ctrl) bufs.emplace_back(f.data(), f.size());
      if (self->ctrl_.empty()) (void)self->data_.Take(kMaxWriteBytes, bufs);
    }
    if (bufs.empty()) {
      co_await self->WaitForWork();
      continue;
    }
    self->conn_->SetWriteDeadline(Conn::Clock::now() + kFrameWriteTimeout);
    Error err = co_await self->conn_->Write(bufs);
    {
      std::lock_guard lock(self->mu_);
      self->data_.Done();
      more = !self->ctrl_.empty() || !self->data_.empty();
    }
    ctrl.clear();
    bufs.clear();
    if (err) {
      Metrics().drop_client_disconnected.Inc();
      self->Close();
      co_return;
    }
    // A write that did not have to wait never left this task: let the rest
    // of the event loop run before the next one.
    if (more) co_await asio::post(self->conn_->executor(), asio::use_awaitable);
  }
}

}  // namespace vorn::relay
