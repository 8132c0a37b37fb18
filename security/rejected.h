// The refusal error of the whole system and the code extractor that turns any
// error into the short code a client or peer sees.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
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
