// The wake adapter: one JSON request on standard input powers a machine on
// through its Intel AMT firmware, or only checks the settings, and one JSON
// reply line on standard output with a matching exit status tells the caller
// the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "security/record.h"
#include "security/wake/amt.h"
#include "security/wake/context.h"

namespace security::cmd::pellor {

// Largest request read from standard input.
inline constexpr size_t kMaxRequest = 16384;
// How far ahead of the start a deadline may lie, in seconds.
inline constexpr int64_t kMaxDeadlineAhead = 45;

inline constexpr int kExitOK = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

struct Request {
  std::string operation;  // "power_on" or "validate"
  int64_t deadline = 0;   // Unix seconds
  wake::AMTConfig amt;
};

struct Response {
  int64_t protocol = 1;
  std::string state;
  static constexpr auto fields() {
    return std::tuple{json::field("protocol", &Response::protocol), json::field("state", &Response::state)};
  }
};

// Powers the machine on; throws when the power-on was not confirmed.
using PowerOnFunc = std::function<void(const wake::AMTConfig&, const wake::Context&)>;

// Decodes one request with the ordinary JSON reader: keys are matched
// without regard to ASCII case, a repeated key takes its last value, keys the
// request does not declare (also inside "amt") are refused, and only white
// space may follow the value. Empty when the request is refused.
std::optional<Request> DecodeRequest(std::string_view raw);

// Whether the command line is exactly the one argument "--json".
bool UsageOK(int argc, const char* const* argv);

// Writes {"protocol":1,"state":state} and a line feed; returns 1 when the
// write fails, else `status`.
int reply(std::ostream& out, std::string_view state, int status);

// Reads the request from the descriptor `in`, checks it and runs it against
// `now` (Unix seconds, taken at start); returns the exit status. A read error
// is a refusal.
int execute(int in, std::ostream& out, int64_t now, const PowerOnFunc& powerOn);

}  // namespace security::cmd::pellor
