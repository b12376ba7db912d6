/*
 * Builds errors as chains of immutable nodes and searches them. Wrap puts a new node in front that
 * shares the cause's node, so the lookups walk from the outermost context inwards and identity
 * survives wrapping. Only FromCode stores a code, and its node has no cause, so a chain holds at
 * most one code, at its innermost end. The classifiers further down rest on these walks.
 */
#include "common/error.h"

#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

namespace vorn {

namespace {
// message() returns a reference, so success needs a string that outlives the call.
const std::string& EmptyString() {
  static const std::string empty;
  return empty;
}
}  // namespace

Error Error::New(std::string message) {
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, {}}));
}

// Wrapping success still yields an error, with nothing after the colon, so test the cause first.
Error Error::Wrap(std::string_view context, const Error& cause) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return Error(std::make_shared<const Node>(Node{std::move(msg), cause.node_, {}}));
}

Error Error::FromCode(std::error_code code, std::string message) {
  if (message.empty()) message = code.message();
  return Error(std::make_shared<const Node>(Node{std::move(message), nullptr, code}));
}

const std::string& Error::message() const { return node_ ? node_->message : EmptyString(); }

Error Error::cause() const { return node_ ? Error(node_->cause) : Error(); }

std::error_code Error::code() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n->code) return n->code;
  }
  return {};
}

// A success target matches only success. Nodes are compared by address, so two errors made
// separately with the same text do not match.
bool Error::Is(const Error& target) const {
  if (!target.node_) return !node_;
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

bool Error::HasCode(std::error_code code) const {
  auto errno_like = [](const std::error_category& c) {
    return c == std::system_category() || c == std::generic_category();
  };
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.get()) {
    if (!n->code) continue;
    if (n->code == code) return true;
    // The same errno may arrive in either category: ENOMEM as a system code matches ENOMEM as a
    // generic one, though == tells them apart. Other categories may give the number another
    // meaning, so they are left out.
    if (n->code.value() == code.value() && errno_like(n->code.category()) && errno_like(code.category()))
      return true;
  }
  return false;
}

const Error& ErrEOF() {
  static const Error e = Error::New("EOF");
  return e;
}
const Error& ErrUnexpectedEOF() {
  static const Error e = Error::New("unexpected EOF");
  return e;
}
const Error& ErrTimeout() {
  static const Error e = Error::New("i/o timeout");
  return e;
}
const Error& ErrClosed() {
  static const Error e = Error::New("use of closed network connection");
  return e;
}

bool IsTimeout(const Error& err) {
  if (err.Is(ErrTimeout())) return true;
  std::error_code c = err.code();
  if (!c) return false;
  return c == std::errc::timed_out || (c.value() == ETIMEDOUT && c.category() == std::system_category());
}

std::string_view TransientResourceReason(const Error& err) {
  static constexpr std::pair<int, std::string_view> kTable[] = {
      {EMFILE, "emfile"}, {ENFILE, "enfile"}, {ENOBUFS, "enobufs"}, {ENOMEM, "enomem"}, {ETIMEDOUT, "etimedout"}};
  for (auto [code, reason] : kTable) {
    if (err.HasCode(std::error_code(code, std::system_category()))) return reason;
  }
  return {};
}

bool IsPendingNetworkError(const Error& err) {
  static constexpr int kCodes[] = {ENETDOWN, EPROTO,       ENOPROTOOPT, EHOSTDOWN,
                                   ENONET,   EHOSTUNREACH, EOPNOTSUPP,  ENETUNREACH};
  for (int code : kCodes) {
    if (err.HasCode(std::error_code(code, std::system_category()))) return true;
  }
  return false;
}

// The pointer must hold an exception. The std::exception handler has to follow the two for classes
// derived from it. A failed allocation gets ENOMEM, so TransientResourceReason answers "enomem"
// for it.
Error FromException(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::system_error& se) {
    return Error::FromCode(se.code(), se.what());
  } catch (const std::bad_alloc&) {
    return Error::FromCode(std::error_code(ENOMEM, std::system_category()), "out of memory");
  } catch (const std::exception& ex) {
    return Error::New(ex.what());
  } catch (...) {
    return Error::New("unknown exception");
  }
}

}  // namespace vorn
