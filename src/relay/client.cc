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

Client::Client(std::shared_ptr<Conn> conn) : conn_(std::move(conn)), wake_(conn_->executor()) {}

bool Client::Offer(FrameQueue& q, protocol::OwnedFrame frame) {
  if (done_.load(std::memory_order_acquire)) return false;
  bool wake;
  {
    std::lock_guard lock(mu_);
    if (q.full()) return false;
    q.Push(std::move(frame));
    wake = writer_waiting_;
    writer_waiting_ = false;
  }
  if (wake) Wake();
  return true;
}

void Client::Wake() {
  asio::post(conn_->executor(), [self = shared_from_this()] { self->wake_.cancel(); });
}

void Client::Close() {
  std::lock_guard close_lock(close_mu_);
  if (close_ran_) return;
  close_ran_ = true;
  done_.store(true, std::memory_order_release);
  bool wake;
  {
    std::lock_guard lock(mu_);
    wake = writer_waiting_;
    writer_waiting_ = false;
  }
  conn_->Shutdown();
  if (wake) Wake();
}

awaitable<void> Client::WriteLoop(std::shared_ptr<Client> self) {
  std::vector<protocol::OwnedFrame> batch;
  std::vector<asio::const_buffer> bufs;
  for (;;) {
    {
      std::lock_guard lock(self->mu_);
      if (self->done_.load(std::memory_order_acquire)) co_return;
      // Control frames waiting now go ahead of every data frame; data frames
      // follow in the same write only because the control queue was found
      // empty after them.
      while (!self->ctrl_.empty() && batch.size() < kMaxBatch) batch.push_back(self->ctrl_.Pop());
      while (!self->data_.empty() && batch.size() < kMaxBatch && self->ctrl_.empty()) batch.push_back(self->data_.Pop());
      if (batch.empty()) self->writer_waiting_ = true;
    }
    if (batch.empty()) {
      self->wake_.expires_at(asio::steady_timer::time_point::max());
      boost::system::error_code ec;
      co_await self->wake_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    for (const auto& f : batch) bufs.emplace_back(f.data(), f.size());
    self->conn_->SetWriteDeadline(Conn::Clock::now() + kFrameWriteTimeout);
    Error err = co_await self->conn_->Write(bufs);
    batch.clear();
    bufs.clear();
    if (err) {
      Metrics().drop_client_disconnected.Inc();
      self->Close();
      co_return;
    }
  }
}

}  // namespace vorn::relay
