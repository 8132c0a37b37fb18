#include "security/rejected.h"

namespace security {

std::string Code(const std::exception& e) {
  if (auto* r = dynamic_cast<const Rejected*>(&e)) return r->code();
  try {
    std::rethrow_if_nested(e);
  } catch (...) {
    return Code(std::current_exception());
  }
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
