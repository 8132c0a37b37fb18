// The refusal error of the whole system and the code extractor that turns any
// error into the short code a client or peer sees.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace security {

// A refusal. Its whole text is a short lowercase snake_case code such as
// "invalid_json"; codes travel to clients and peers unchanged.
class Rejected : public std::runtime_error {
 public:
  explicit Rejected(const std::string& code) : std::runtime_error(code), code_(code) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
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
