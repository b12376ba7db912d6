// The one way the process starts a coroutine task, and what happens when
// one ends by an exception.
//
// Asio's coroutine entry catches an exception that escapes a task and hands
// it to the completion handler; asio::detached would discard it, so a task
// started that way could die without a trace. Every task of the relay is
// started through StartTask or StartConnectionTask instead, never with
// asio::detached:
//
//   StartTask(ex, "stun responder", stun::RunTask(shutdown, std::move(sock)),
//             [](const Error& e) { /* what this task's failure calls for */ });
//   StartConnectionTask(conn->executor(), "connection", server.Handle(...));
//
// When a task ends by an exception, the line
//   "vorn: task <name> ended by an exception: <what>"
// is logged (<what> as FromException gives it: a bad_alloc reads "out of
// memory") and then the task's failure action runs. A task that
// ends normally logs nothing and runs no action.
//
// Contract:
// - `name` must outlive the task (a string literal): it is kept by pointer,
//   so a connection's task costs no copy of it.
// - The failure action runs once, on `ex`, after the line is written, and
//   must not throw. It is where a task decides its fate: a service ends
//   the process with status 1 and a reason (the program's waiter), a
//   writer closes its client. Without one, only the task itself ends.
// - StartConnectionTask is for tasks a remote peer causes in numbers (one
//   per connection): its lines are throttled process-wide (at most 10 in
//   10 s, the next allowed one carrying " (+<n> more since the last line)").
//   The connection's own code closes the connection on every way out, so
//   such a task needs no action of its own.
// - Thread-safe: may be called from any thread; the task runs on `ex`.
#pragma once

#include <exception>
#include <functional>
#include <utility>

#include "asio/asio.h"
#include "common/error.h"

namespace vorn {

using TaskFailure = std::function<void(const Error&)>;

namespace detail {
// Logs the line of a task ended by `e` (throttled when `bulk`) and returns
// the error it made of it.
Error ReportTaskException(const char* name, std::exception_ptr e, bool bulk) noexcept;
}  // namespace detail

// Starts `body` on `ex`. See above for what an escaped exception does.
template <typename Executor>
void StartTask(const Executor& ex, const char* name, awaitable<void> body, TaskFailure on_failure = {}) {
  asio::co_spawn(ex, std::move(body), [name, on_failure = std::move(on_failure)](std::exception_ptr e) {
    if (!e) return;
    Error err = detail::ReportTaskException(name, e, /*bulk=*/false);
    if (on_failure) on_failure(err);
  });
}

// The same for a per-connection task: throttled lines, no action.
template <typename Executor>
void StartConnectionTask(const Executor& ex, const char* name, awaitable<void> body) {
  asio::co_spawn(ex, std::move(body), [name](std::exception_ptr e) {
    if (e) (void)detail::ReportTaskException(name, e, /*bulk=*/true);
  });
}

// The same with a failure action, for a per-connection task that must undo
// something when it dies (a writer that closes its client).
template <typename Executor, typename OnFailure>
void StartConnectionTask(const Executor& ex, const char* name, awaitable<void> body, OnFailure on_failure) {
  asio::co_spawn(ex, std::move(body), [name, on_failure = std::move(on_failure)](std::exception_ptr e) mutable {
    if (!e) return;
    Error err = detail::ReportTaskException(name, e, /*bulk=*/true);
    on_failure(err);
  });
}

}  // namespace vorn
