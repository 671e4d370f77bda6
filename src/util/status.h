// Error values. A Status is cheap on success (one null pointer); failures
// carry a code and a message. Result<T> holds a value or a failed Status.
// Nothing in this project throws across module boundaries: operations
// return these instead.
//
// Both types are [[nodiscard]]: a result is handled, logged or passed on.
// Where dropping one is right, say so with IgnoreError(statusOrResult, "why"),
// the one form used for it (see below).
//
// Contract: value(), operator* and operator-> of a Result are only for a
// Result that is ok(). On an error they do not touch the empty value: they
// print "Result::value() on an error: <message>" to stderr and abort. This
// is a programming fault, never a runtime condition; check ok() first.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace util {

class [[nodiscard]] Status {
 public:
  enum class Code {
    kOk = 0,
    kNotFound,        // e.g. a query that found no rows
    kInvalidArgument, // bad input (malformed config, bad JSON)
    kIOError,         // network, file system, connection failures
    kRemote,          // the peer answered with an error (HTTP status, SQL error)
    kTimeout,
    kClosed,          // operation on a closed object
    kUnavailable,     // the peer could not be reached; nothing was sent, so trying again is safe
    kInternal,
  };

  Status() = default;
  Status(const Status& o) : rep_(o.rep_ ? std::make_unique<Rep>(*o.rep_) : nullptr) {}
  Status& operator=(const Status& o) {
    if (this != &o) rep_ = o.rep_ ? std::make_unique<Rep>(*o.rep_) : nullptr;
    return *this;
  }
  Status(Status&&) noexcept = default;
  Status& operator=(Status&&) noexcept = default;

  static Status OK() { return Status(); }
  static Status NotFound(std::string msg) { return Status(Code::kNotFound, std::move(msg)); }
  static Status InvalidArgument(std::string msg) { return Status(Code::kInvalidArgument, std::move(msg)); }
  static Status IOError(std::string msg) { return Status(Code::kIOError, std::move(msg)); }
  static Status Timeout(std::string msg) { return Status(Code::kTimeout, std::move(msg)); }
  static Status Closed(std::string msg) { return Status(Code::kClosed, std::move(msg)); }
  static Status Internal(std::string msg) { return Status(Code::kInternal, std::move(msg)); }
  // The peer could not be reached (a failed connect, no free connection):
  // the operation was not sent. `remote_code` as for Remote.
  static Status Unavailable(std::string msg, int remote_code = 0) {
    Status s(Code::kUnavailable, std::move(msg));
    s.rep_->remote_code = remote_code;
    return s;
  }
  // An error reported by a remote peer. `http_status` is the HTTP status
  // (0 when not HTTP), `remote_code` the peer's own error code (Discord's JSON
  // code, MySQL's errno), 0 when none.
  static Status Remote(std::string msg, int http_status = 0, int remote_code = 0) {
    Status s(Code::kRemote, std::move(msg));
    s.rep_->http_status = http_status;
    s.rep_->remote_code = remote_code;
    return s;
  }

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return ok(); }
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  bool IsNotFound() const { return code() == Code::kNotFound; }
  int http_status() const { return rep_ ? rep_->http_status : 0; }
  int remote_code() const { return rep_ ? rep_->remote_code : 0; }

  // The error's text, as the %v of log lines prints it: just the message.
  // Empty for OK.
  const std::string& message() const {
    static const std::string kEmpty;
    return rep_ ? rep_->message : kEmpty;
  }
  std::string ToString() const { return ok() ? std::string("OK") : rep_->message; }

  // Returns a copy whose message is `prefix` followed by this message.
  Status Prefixed(std::string_view prefix) const {
    if (ok()) return *this;
    Status s(*this);
    s.rep_->message = std::string(prefix) + s.rep_->message;
    return s;
  }

 private:
  struct Rep {
    Code code;
    std::string message;
    int http_status = 0;
    int remote_code = 0;
  };
  Status(Code code, std::string msg) : rep_(std::make_unique<Rep>(Rep{code, std::move(msg)})) {}

  std::unique_ptr<Rep> rep_;
};

// A value or an error. Construct from a T (success) or a failed Status.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Status status) : status_(std::move(status)) {  // NOLINT
    if (status_.ok()) status_ = Status::Internal("Result built from an OK status without a value");
  }

  bool ok() const { return status_.ok(); }
  const Status& status() const { return status_; }
  // Only when ok(); on an error these abort (see the contract above).
  T& value() & { Check(); return *value_; }
  const T& value() const& { Check(); return *value_; }
  T&& value() && { Check(); return std::move(*value_); }
  T* operator->() { Check(); return &*value_; }
  const T* operator->() const { Check(); return &*value_; }
  T& operator*() & { Check(); return *value_; }
  const T& operator*() const& { Check(); return *value_; }

 private:
  void Check() const {
    if (!value_) [[unlikely]] {
      std::fprintf(stderr, "Result::value() on an error: %s\n", status_.message().c_str());
      std::abort();
    }
  }

  std::optional<T> value_;
  Status status_;
};

// Drops a Status or a Result on purpose: the one way this code base says so.
// `why` tells the reader why dropping is right at this call site; it is not
// logged or used.
inline void IgnoreError(const Status& /*status*/, const char* /*why*/) {}
template <typename T>
void IgnoreError(const Result<T>& /*result*/, const char* /*why*/) {}

}  // namespace util
