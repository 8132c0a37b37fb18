#include "security/rejected.h"

namespace security {

std::string Code(const std::exception& e) {
  if (auto* r = dynamic_cast<const Rejected*>(&e)) return r->code();
  // A nested_exception made outside a catch block holds no cause, and
  // rethrowing that would end the process.
  auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (nested && nested->nested_ptr()) return Code(nested->nested_ptr());
  return "internal_error";
}

std::string Code(std::exception_ptr e) {
  if (!e) return "internal_error";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return Code(ex);
  } catch (...) {
    return "internal_error";
  }
}

}  // namespace security
