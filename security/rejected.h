// The refusal error of the whole system and the code extractor that turns any
// error into the short code a client or peer sees.
#pragma once

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

namespace security {

// A refusal. Its whole text is a short lowercase snake_case code such as
// "invalid_json"; codes travel to clients and peers unchanged. A refusal may
// carry a detail for tests and debugging (which field of a record failed);
// the detail is not part of the text and never travels.
class Rejected : public std::runtime_error {
 public:
  explicit Rejected(const std::string& code) : std::runtime_error(code), code_(code) {}
  Rejected(const std::string& code, std::string detail)
      : std::runtime_error(code), code_(code), detail_(std::move(detail)) {}
  const std::string& code() const noexcept { return code_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  std::string code_;
  std::string detail_;
};

// Refuses with `code` unless `ok`: the one-line check of every rule table.
inline void require(bool ok, const char* code) {
  if (!ok) throw Rejected(code);
}

// Refuses with `code`.
[[noreturn]] inline void fail(const char* code) { throw Rejected(code); }

// Reports the failed system call `what` with the current errno.
[[noreturn]] inline void failErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The error a call reports when its deadline passed before it finished. A
// refusal with its own code, and recognisable by type however deeply it is
// wrapped (isDisconnection).
class DeadlineExceeded : public Rejected {
 public:
  DeadlineExceeded() : Rejected("context_deadline_exceeded") {}
};

// The error of a stream that ended (orderly or not) while a whole frame or
// message was still expected. It is a system error of ECONNABORTED for
// callers that only know those, and recognisable by type.
class StreamEnded : public std::system_error {
 public:
  StreamEnded() : std::system_error(ECONNABORTED, std::generic_category(), "stream ended") {}
};

// Whether the error is, or wraps through std::nested_exception at any depth,
// a lost connection: a passed deadline (DeadlineExceeded), an ended stream
// (StreamEnded), or a system error of ECONNREFUSED, ECONNRESET, ENETUNREACH,
// EHOSTUNREACH or ETIMEDOUT. Any other error, every other Rejected among
// them, is not.
bool isDisconnection(std::exception_ptr e);
bool isDisconnection(const std::exception& e);

// The code of the first Rejected in the error or in its chain of nested causes
// (std::throw_with_nested); "internal_error" for any other error and for none.
std::string Code(std::exception_ptr e);
std::string Code(const std::exception& e);

// Runs f and returns "" when it completes, or the code of what it threw.
template <class F>
std::string CodeOf(F&& f) {
  try {
    f();
    return "";
  } catch (...) {
    return Code(std::current_exception());
  }
}

}  // namespace security
