/*
 * Walks an error and its chain of nested causes to find the code to report or to decide whether a
 * connection was lost. For each question the exception_ptr overload rethrows the pointer to reach
 * the object and hands it to the reference overload, which judges that layer and passes its cause
 * back. The two call each other until a layer matches or the chain ends.
 */
#include "security/rejected.h"

#include <cerrno>

namespace security {

std::string Code(const std::exception& e) {
  if (auto* r = dynamic_cast<const Rejected*>(&e)) return r->code();
  // A nested_exception made outside a catch block holds no cause, and
  // rethrowing that would end the process.
  auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  if (nested && nested->nested_ptr()) return Code(nested->nested_ptr());
  return "internal_error";
}

bool isDisconnection(const std::exception& e) {
  if (dynamic_cast<const DeadlineExceeded*>(&e) || dynamic_cast<const StreamEnded*>(&e)) return true;
  if (auto* s = dynamic_cast<const std::system_error*>(&e)) {
    const std::error_code c = s->code();
    // Error numbers have meaning only within their category, so an equal value from another
    // category must not count as a lost connection.
    if (c.category() == std::generic_category() || c.category() == std::system_category()) {
      switch (c.value()) {
        case ECONNREFUSED:
        case ECONNRESET:
        case ENETUNREACH:
        case EHOSTUNREACH:
        case ETIMEDOUT:
          return true;
        // An unlisted number does not settle the answer yet, as a nested cause may still match
        // below.
        default:
          break;
      }
    }
  }
  auto* nested = dynamic_cast<const std::nested_exception*>(&e);
  return nested && nested->nested_ptr() && isDisconnection(nested->nested_ptr());
}

bool isDisconnection(std::exception_ptr e) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return isDisconnection(ex);
  } catch (...) {
    return false;
  }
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
