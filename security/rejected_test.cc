#include "security/rejected.h"

#include <gtest/gtest.h>

#include <exception>
#include <stdexcept>

namespace security {
namespace {

// An error that carries a nested cause slot, made outside any catch block so
// the slot is empty.
struct Wrapped : std::runtime_error, std::nested_exception {
  Wrapped() : std::runtime_error("wrapped") {}
};

TEST(Code, NestedCausesAndEmptyNests) {
  auto nestedRejection = [] {
    try {
      throw Rejected("inner_code");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer"));
    }
  };
  EXPECT_EQ(CodeOf(nestedRejection), "inner_code");
  EXPECT_EQ(CodeOf([] { throw Rejected("direct"); }), "direct");
  EXPECT_EQ(CodeOf([] { throw std::runtime_error("plain"); }), "internal_error");
  EXPECT_EQ(CodeOf([] { throw 7; }), "internal_error");
  // No exception was being handled: the nest is empty and must not be
  // rethrown.
  EXPECT_EQ(CodeOf([] { std::throw_with_nested(std::runtime_error("alone")); }), "internal_error");
  EXPECT_EQ(CodeOf([] { throw Wrapped(); }), "internal_error");
  EXPECT_EQ(Code(Wrapped()), "internal_error");
  EXPECT_EQ(Code(std::exception_ptr()), "internal_error");
}

}  // namespace
}  // namespace security
