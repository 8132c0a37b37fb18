/*
 * Checks parsing, error messages, the usage text and given() against the node's table, which is
 * the default program in every call here. Error messages and usage lines are compared as literal
 * text, so rewording one in the parser or the table means changing it here too. Each parse starts
 * from a fresh Options, because the parser leaves options that are not mentioned as they were.
 */
#include "security/cmd/startup/flags.h"

#include <gtest/gtest.h>

namespace security::node {
namespace {

// Covers both dash forms, values after "=" and in the next argument, and the three ways parsing
// ends.
TEST(Flags, Syntax) {
  Options o;
  ASSERT_EQ(parseFlags({"-directory", "/d", "--device=dev-1", "-provision", "-allow-loopback-runtime=false",
                        "-protected-owner-uid", "1000", "rest", "-network", "n"},
                       o)
                .kind,
            ParseResult::ok);
  EXPECT_EQ(o.directory, "/d");
  EXPECT_EQ(o.device, "dev-1");
  EXPECT_TRUE(o.provision);
  EXPECT_FALSE(o.allowLoopbackRuntime);
  EXPECT_EQ(o.protectedOwnerUID, 1000);
  EXPECT_EQ(o.network, "");  // parsing stopped at "rest"
  EXPECT_EQ(o.positional, (std::vector<std::string>{"rest", "-network", "n"}));

  Options p;
  ASSERT_EQ(parseFlags({"-capabilities=true", "--", "-provision"}, p).kind, ParseResult::ok);
  EXPECT_TRUE(p.capabilities);
  EXPECT_FALSE(p.provision);
  EXPECT_EQ(p.positional, std::vector<std::string>{"-provision"});

  Options q;
  // "-1" equals the default, so this shows only that a minus sign is accepted. The lone "-" is
  // positional.
  ASSERT_EQ(parseFlags({"-protected-owner-uid=-1", "-socket=", "-"}, q).kind, ParseResult::ok);
  EXPECT_EQ(q.protectedOwnerUID, -1);
  EXPECT_EQ(q.positional, std::vector<std::string>{"-"});
}

TEST(Flags, Errors) {
  struct Case {
    std::vector<std::string> args;
    ParseResult::Kind kind;
    std::string message;
  };
  // The 20-digit number is all digits but does not fit in 64 bits, so it covers overflow apart
  // from the "x" case.
  const std::vector<Case> cases = {
      {{"-nope"}, ParseResult::error, "flag provided but not defined: -nope"},
      {{"-provision=yes"}, ParseResult::error, "invalid boolean value \"yes\" for -provision: parse error"},
      {{"-protected-owner-uid", "x"}, ParseResult::error,
       "invalid value \"x\" for flag -protected-owner-uid: parse error"},
      {{"-protected-owner-uid=99999999999999999999"}, ParseResult::error,
       "invalid value \"99999999999999999999\" for flag -protected-owner-uid: parse error"},
      {{"-directory"}, ParseResult::error, "flag needs an argument: -directory"},
      {{"---directory=x"}, ParseResult::error, "bad flag syntax: ---directory=x"},
      {{"-=x"}, ParseResult::error, "bad flag syntax: -=x"},
      {{"-h"}, ParseResult::help, ""},
      {{"--help"}, ParseResult::help, ""},
  };
  for (const auto& tc : cases) {
    Options o;
    ParseResult r = parseFlags(tc.args, o);
    EXPECT_EQ(r.kind, tc.kind) << tc.args[0];
    EXPECT_EQ(r.message, tc.message) << tc.args[0];
  }
}

TEST(Flags, GivenAndUsage) {
  Options o;
  EXPECT_FALSE(given(o, "protected-owner-uid"));
  // Zero is the boundary: it counts as given, while the default of -1 does not.
  o.protectedOwnerUID = 0;
  EXPECT_TRUE(given(o, "protected-owner-uid"));
  EXPECT_FALSE(given(o, "socket"));
  o.socket = "/run/x.sock";
  EXPECT_TRUE(given(o, "socket"));
  EXPECT_FALSE(given(o, "provision"));

  const std::string u = usage("orvande");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(u.rfind("Usage of orvande:\n", 0), 0u);
  EXPECT_NE(u.find("  -protected-owner-uid int\n    \tprotected system mode owner UID; separate agent UID required "
                   "(default -1)\n"),
            std::string::npos);
  EXPECT_NE(u.find("  -update-capabilities\n    \tпубличные версии для проверки обновления без профиля (default false)"),
            std::string::npos);
  EXPECT_NE(u.find("  -directory string\n    \tprivate local directory (default \"\")\n"), std::string::npos);
  size_t flags = 0;
  // Counts flag lines by their two-space indent. The newline ending the heading lets the first
  // flag match, and description lines do not match because they are indented further.
  for (size_t at = u.find("\n  -"); at != std::string::npos; at = u.find("\n  -", at + 1)) ++flags;
  EXPECT_EQ(flags, 18u);
}

}  // namespace
}  // namespace security::node
