// Error values: a message and an optional cause, wrapped with context on the
// way up ("listen :8443: address already in use").
//
// An Error is cheap to copy (one shared pointer) and immutable once made, so
// it may be passed between threads freely. A default-constructed Error means
// success. Callers test for a cause with Is() through any number of wrappings,
// the way sentinel errors are compared by identity: the sentinels below
// (end of stream, unexpected end, time-out, closed) are singletons.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace vorn {

class [[nodiscard]] Error {
 public:
  // Success.
  Error() = default;

  // A new error with the given message and no cause.
  static Error New(std::string message);
  // "context: cause" that keeps `cause` for Is() and Code().
  static Error Wrap(std::string_view context, const Error& cause);
  // An error from the system (errno or an Asio code). The message is
  // `message` when not empty, otherwise the code's own text.
  static Error FromCode(std::error_code code, std::string message = {});

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }

  // The full text; empty for success.
  const std::string& message() const;
  // The wrapped error, or success when there is none.
  Error cause() const;
  // The first system error code in the chain, or an empty code.
  std::error_code code() const;

  // True when this error or any error it wraps is `target` (identity).
  bool Is(const Error& target) const;
  // True when this error or any error it wraps carries `code`.
  bool HasCode(std::error_code code) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Node> cause;
    std::error_code code;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// "EOF": a stream ended where nothing of a read had arrived yet.
const Error& ErrEOF();
// "unexpected EOF": a stream ended inside a read of known length.
const Error& ErrUnexpectedEOF();
// "i/o timeout": a deadline set on a stream ran out.
const Error& ErrTimeout();
// "use of closed network connection": an operation on a socket or listener
// that was already closed.
const Error& ErrClosed();

// True when `err` is or wraps ErrTimeout, or when the first error in its
// chain that can tell (a system code) reports a time-out.
bool IsTimeout(const Error& err);

// The one classification of transient resource errors, which an accept loop
// rides out with a back-off instead of giving up: the reason text for an
// error that is, or wraps, one of these system errors, tested in this order,
// or empty text for any other error:
//   EMFILE "emfile", ENFILE "enfile", ENOBUFS "enobufs", ENOMEM "enomem",
//   ETIMEDOUT "etimedout".
// Codes of the system and the generic category compare alike.
std::string_view TransientResourceReason(const Error& err);

// Errors that Linux's accept(2) passes on from a new connection that
// failed before it was taken (ENETDOWN, EPROTO, ENOPROTOOPT, EHOSTDOWN,
// ENONET, EHOSTUNREACH, EOPNOTSUPP, ENETUNREACH): they concern that one
// connection, not the listener, and an accept loop accepts again at once,
// as accept(2)'s manual asks. True when `err` is, or wraps, one of them.
bool IsPendingNetworkError(const Error& err);

// An Error for an exception caught where it must not travel further (an
// event loop, an accept loop): a std::system_error keeps its code, a
// std::bad_alloc becomes ENOMEM, anything else keeps its text.
Error FromException(std::exception_ptr e);

}  // namespace vorn
