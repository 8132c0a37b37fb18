/*
 * Tests that the code of an error and its standing as a lost connection survive wrapping in
 * further exceptions. The first test covers direct, nested, foreign and empty causes. The second
 * builds each error at several depths through a recursive helper and expects the same answer at
 * every one.
 */
#include "security/rejected.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <exception>
#include <stdexcept>
#include <system_error>

namespace security {
namespace {

// An error that carries a nested cause slot, made outside any catch block so
// the slot is empty.
struct Wrapped : std::runtime_error, std::nested_exception {
  Wrapped() : std::runtime_error("wrapped") {}
};

TEST(Code, NestedCausesAndEmptyNests) {
  // The outer error has no code of its own, so "inner_code" can only be found by following the
  // nested cause.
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
  // An int is not a std::exception, so this takes the catch-all branch.
  EXPECT_EQ(CodeOf([] { throw 7; }), "internal_error");
  // No exception was being handled: the nest is empty and must not be
  // rethrown.
  EXPECT_EQ(CodeOf([] { std::throw_with_nested(std::runtime_error("alone")); }), "internal_error");
  EXPECT_EQ(CodeOf([] { throw Wrapped(); }), "internal_error");
  EXPECT_EQ(Code(Wrapped()), "internal_error");
  EXPECT_EQ(Code(std::exception_ptr()), "internal_error");
}

// Throws `inner`, wrapped `depth` times in plain errors of its own.
template <class E>
std::exception_ptr wrapped(const E& inner, int depth) {
  // Each level catches the result of the level below and throws a "layer" around it: depth 0 gives
  // the bare error, and depth 2 gives two layers with the error inside.
  try {
    // Throws a copy of type E, so the caller has to pass the concrete type. A reference to a base
    // class would lose the type that isDisconnection looks for.
    if (depth == 0) throw inner;
    try {
      std::rethrow_exception(wrapped(inner, depth - 1));
    } catch (...) {
      std::throw_with_nested(std::runtime_error("layer"));
    }
  } catch (...) {
    return std::current_exception();
  }
  // Never reached, because the block above always throws and its handler returns.
  return nullptr;
}

std::system_error sys(int err) { return std::system_error(err, std::generic_category(), "call"); }

TEST(Disconnection, KeepsItsIdentityThroughEveryWrapping) {
  struct Row {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing. Each call builds a
    // new error at the depth asked for.
    std::exception_ptr (*make)(int depth);
    // Decided by type or error number, not by text: a plain Rejected with the deadline's code is
    // false, and so is a runtime_error whose message reads "ECONNRESET".
    bool lost;
  } rows[] = {
      {"connection refused", [](int d) { return wrapped(sys(ECONNREFUSED), d); }, true},
      {"connection reset", [](int d) { return wrapped(sys(ECONNRESET), d); }, true},
      {"network unreachable", [](int d) { return wrapped(sys(ENETUNREACH), d); }, true},
      {"host unreachable", [](int d) { return wrapped(sys(EHOSTUNREACH), d); }, true},
      {"timed out", [](int d) { return wrapped(sys(ETIMEDOUT), d); }, true},
      {"the system category", [](int d) { return wrapped(std::system_error(ECONNRESET, std::system_category()), d); },
       true},
      {"end of stream", [](int d) { return wrapped(StreamEnded(), d); }, true},
      {"a passed deadline", [](int d) { return wrapped(DeadlineExceeded(), d); }, true},
      {"a broken pipe", [](int d) { return wrapped(sys(EPIPE), d); }, false},
      {"an aborted connection that is no end of stream", [](int d) { return wrapped(sys(ECONNABORTED), d); },
       false},
      {"a refusal", [](int d) { return wrapped(Rejected("resource_artifact_changed"), d); }, false},
      {"a refusal naming a lost connection",
       [](int d) { return wrapped(Rejected("context_deadline_exceeded"), d); }, false},
      {"a plain error", [](int d) { return wrapped(std::runtime_error("ECONNRESET"), d); }, false},
  };
  for (const Row& r : rows) {
    // Covers no wrapping, a single layer, and a chain that takes repeated recursion.
    for (int depth : {0, 1, 3}) {
      EXPECT_EQ(isDisconnection(r.make(depth)), r.lost) << r.name << " at depth " << depth;
    }
  }
  // The deadline keeps its code; the ended stream stays a system error.
  EXPECT_EQ(Code(wrapped(DeadlineExceeded(), 2)), "context_deadline_exceeded");
  EXPECT_EQ(StreamEnded().code().value(), ECONNABORTED);
  EXPECT_FALSE(isDisconnection(std::exception_ptr()));
  EXPECT_FALSE(isDisconnection(std::make_exception_ptr(7)));
  EXPECT_FALSE(isDisconnection(Wrapped()));
}

}  // namespace
}  // namespace security
