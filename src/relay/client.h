// The send side of one registered connection: two bounded queues of encoded
// frames (data: RECV and ECHO_REPLY, 256 frames, stored back to back in an
// Outbox; control: PONG, ECHO_BUSY and ERROR, 16 frames), the writer task
// that drains them onto the connection with control frames first, and a
// once-only Close.
//
// Thread-safety: Enqueue, EnqueueDeferred, EnqueueCtrl, Flush and Close
// may be called from any thread at any time; offers never wait (they copy
// the frame under a short lock). Frames still queued when the client
// closes are abandoned.
//
// Who writes to the connection: the writer state
// -----------------------------------------------
// After REGISTER_ACK at most one party writes queued frames to the
// connection at a time; which one is the writer state (Writer below), read
// and changed only under mu_ and only through Move(), which checks each
// transition:
//
//   kHandler  the handler still writes itself (REGISTER_ACK); frames wait.
//   kIdle     nobody writes; the queues may hold frames whose writing was
//             left to a Flush() (EnqueueDeferred answered kFlushNeeded).
//   kDirect   a thread inside Flush() writes taken frames with WriteNow.
//   kTask     the writer task runs on the connection's event loop, or has
//             been posted to it and will run.
//
//   kHandler -> kIdle      StartWriting, nothing queued
//   kHandler -> kTask      StartWriting, frames queued
//   kIdle    -> kTask      Enqueue, EnqueueCtrl, or Flush on a stream only
//                          its loop may write
//   kIdle    -> kDirect    Flush on a stream writable from any thread
//   kDirect  -> kIdle      Flush wrote everything it took, queues empty
//   kDirect  -> kTask      Flush left bytes (HandOver), found a control
//                          frame, or ran its rounds
//   kTask    -> kIdle      WriteLoop found the queues empty, or the
//                          client closed
//
// Invariants:
//   - Only the holder of kDirect or kTask takes frames from the queues or
//     writes to the connection; so frames leave each queue in the order of
//     their offers and a write is never interleaved with another.
//   - unfinished_ is non-empty only in kTask (a Flush handed bytes over),
//     and the task writes it before anything else: frames are never cut.
//   - A write that fails leaves the state claimed (kDirect) or lets the
//     task end after Close(); a closed client never starts a writer.
//   - In kIdle with frames queued, the offerer that got kFlushNeeded owes a
//     Flush(); nothing else will write them.
//   - Nothing is taken from a closed client's queues; the frames still
//     queued when it closes are never written.
//
// Why other threads write a TCP receiver (kDirect), and why that is safe
// ----------------------------------------------------------------------
// Measured against writing every receiver only on its own loop (a read
// batch posting once per receiver, the writer task doing every write: the
// model TLS has), direct writes cost less relay CPU per delivered message
// over TCP (64 B: 194 against 248 ns; 1 KiB: 579 against 973 ns; 16 KiB:
// 10.1 against 10.6 us; medians of three interleaved runs of the relay
// benchmark, 50 pairs), so TCP keeps them. They are safe because:
//   - only the holder of kDirect writes, and the state changes under mu_;
//   - Conn::WriteNow borrows the descriptor: Close waits for it, so the
//     descriptor is never closed or reused under a write;
//   - a write the socket did not take whole hands its remaining bytes to
//     the task (unfinished_), which writes them before anything else, so
//     frames are never cut, repeated or reordered;
//   - control frames are written by the task only: a Flush that finds one
//     hands the writing to the task, so they keep their precedence.
// TLS streams are written on their own loop only (an SSL object is not
// safe for use from two threads).
//
// When a data frame does not fit (EnqueueDeferred): backpressure
// ----------------------------------------------------------------
// A queue is full when it holds kDataQueue frames or kDataQueueBytes bytes.
// A full queue holds the sender back, not the frame: the offer answers
// kWaitForRoom, and routing flushes what it routed, waits until frames
// leave the queue (WaitForRoom wakes it) and offers again. The sender's
// reader reads nothing meanwhile, so a flood is slowed to what its
// receivers read, through TCP, and nothing is lost.
// Only a receiver that is stalled loses frames: its full queue has had no
// frame taken for kStallBound. Then every offer that does not fit is
// refused at once (counted as slow_client by routing), without waiting, until
// the writer takes frames again. A receiver that does not read therefore
// holds its senders back for at most kStallBound, once.
// One exception: a full queue with no writer running on a stream any thread
// may write (TCP) is written out by the offering thread at once (Flush)
// and the offer made again, so that frames of one read batch never outrun
// the flush at its end.
//
// Packets that do not reach the receiver
// --------------------------------------
// Every RECV frame that was queued and is not delivered is counted once as
// client_disconnected: the frames of a write that fails (those of a
// direct write that it had not finished), and at Close the frames still
// queued or handed over. Control frames and ECHO_REPLY are not packets.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "asio/asio.h"
#include "protocol/frame.h"
#include "relay/transport/conn.h"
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
  // The byte bound of the data queue (frames queued and not yet taken,
  // headers included); an empty queue takes any one frame.
  static constexpr std::size_t kDataQueueBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kCtrlQueue = 16;
  // Bytes of data frames taken for one write at most (whole blocks, so a
  // write may exceed it by less than one block).
  static constexpr std::size_t kMaxWriteBytes = 256 * 1024;

  explicit Client(std::shared_ptr<Conn> conn);

  // Offers a data frame of `type` whose payload is `a` followed by `b`
  // (together at most 65535 bytes) without waiting; false when the queue
  // is full or the client is closed.
  bool Enqueue(std::uint8_t type, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});
  // What an offer that may leave the writing to the caller did.
  // kWaitForRoom: not queued; the queue is full and the receiver is not
  // stalled (see above), so the caller should Flush what it routed, wait
  // for room (WaitForRoom) and offer again.
  enum class Offered { kRefused, kQueued, kFlushNeeded, kWaitForRoom };
  // Offers a data frame like Enqueue, but when no writer runs it starts
  // none: it answers kFlushNeeded and the caller must call Flush() later
  // (before it waits on anything), so that several frames go out in one
  // write. A full queue with no write in progress is flushed at once on
  // the calling thread (as Flush does) and the offer made again, so that
  // frames of one read batch never outrun the flush at the end of it;
  // otherwise a full queue answers kWaitForRoom, or kRefused once the
  // receiver is stalled.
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
  // Decides the client's end: true for the first caller only, and never
  // once Close has begun. Whoever ends a client for a reason that is
  // counted (a reload that de-lists it, a registration refused after its
  // insert) claims it first, so that each such client is counted once, by
  // one reason, and a client already closed for another reason not at all.
  // Any thread.
  bool ClaimEnd() { return !ended_.exchange(true, std::memory_order_acq_rel); }
  // Whether the data queue has room for a data frame with a payload of
  // `len` bytes.
  bool DataQueueFits(std::size_t len);
  // How long a full data queue may go without a frame taken before its
  // receiver counts as stalled.
  static constexpr std::chrono::milliseconds kStallBound{1000};
  // Whether the receiver is stalled (see above), as of `now`.
  bool Stalled(std::chrono::steady_clock::time_point now);
  // Until the queue has room for a payload of `len` bytes, the client
  // closes, or it is stalled: the waiting part of an offer that answered
  // kWaitForRoom. Runs on the caller's loop, `own`; the caller's task waits
  // (its loop goes on), woken when the writer takes frames. Safe when the
  // client is closed meanwhile.
  static awaitable<void> WaitForRoom(std::shared_ptr<Client> to, asio::any_io_executor own, std::size_t len);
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
  enum class Writer : std::uint8_t { kHandler, kIdle, kDirect, kTask };
  // The one place the writer state changes; mu_ held. Checks the
  // transition is one of those listed above.
  void Move(Writer from, Writer to);
  // With mu_ held after frames were queued: claims the writer task when
  // nobody writes; true when the caller must SpawnWriter() (unlocked).
  bool ClaimTask();
  void SpawnWriter();
  // Flush's writing part, entered in kDirect.
  void WriteDirect();

  // Hands `bufs` (taken, with `off` bytes of the first already written) to
  // the writer task.
  void HandOver(std::span<const asio::const_buffer> bufs, std::size_t off);

  std::shared_ptr<Conn> conn_;
  // With mu_ held, after frames were taken from the data queue: the waiters
  // to wake (WakeRoomWaiters, unlocked), and the queue's stall clock reset.
  std::vector<std::shared_ptr<asio::steady_timer>> TookFrames();
  static void WakeRoomWaiters(std::vector<std::shared_ptr<asio::steady_timer>> waiters);
  // Counts `n` packets as client_disconnected.
  static void CountLost(std::size_t n);

  std::mutex mu_;  // guards the queues, unfinished_, unfinished_packets_, full_since_, room_waiters_, writer_ and close_ran_
  Outbox data_{kDataQueue, kDataQueueBytes};
  FrameQueue ctrl_{kCtrlQueue};
  // Taken data bytes a write on another thread could not finish; the writer
  // task writes them first.
  std::vector<asio::const_buffer> unfinished_;
  // RECV frames in unfinished_.
  std::size_t unfinished_packets_ = 0;
  // When an offer first found the data queue full since frames were last
  // taken from it; zero when none has.
  std::chrono::steady_clock::time_point full_since_{};
  // The timers of tasks waiting for room (WaitForRoom), each woken once by
  // the next take or the close. At most one entry per waiting task.
  std::vector<std::shared_ptr<asio::steady_timer>> room_waiters_;
  Writer writer_ = Writer::kHandler;
  std::atomic<bool> done_{false};
  std::atomic<bool> ended_{false};  // ClaimEnd taken, or Close begun
  bool close_ran_ = false;
};

}  // namespace vorn::relay
