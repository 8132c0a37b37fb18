// The durable record of each wake signal: one raw sealed file per attempt
// under "wake-attempts/<first two hex digits>/<id>.enc" of the private
// directory (directories 0700, files 0600). An attempt is written "unknown"
// before anything is sent and rewritten "signal_accepted" only after a
// confirmed send, so a repeated request answers the stored outcome instead
// of waking twice. Records are never deleted.
//
// Every routine runs under the server mutex.
#pragma once

#include <optional>
#include <string>

#include "security/broker/server.h"
#include "security/broker/wake_profiles.h"

namespace security {

inline constexpr const char* kWakeAttemptsDir = "wake-attempts";
// Largest attempt file read.
inline constexpr size_t kMaxWakeAttemptFile = 4096;

// Hash(network "|" sender "|" intent id).
std::string wakeAttemptID(const std::string& network, const std::string& sender, const std::string& intentID);

// The file of an attempt id, creating (0700) and checking both directories
// on the way: "wake_request_invalid" for an id that is not 64 lowercase hex
// digits, "wake_attempt_store_unavailable" for any other failure.
std::string wakeAttemptPath(const Server& s, const std::string& id);

// The stored attempt, or nothing when no file exists;
// "wake_attempt_store_unavailable" for a file that breaks the private-file
// rule, is larger than 4096 bytes or does not open and decode.
std::optional<wakeAMTAttempt> readWakeAttempt(const Server& s, const std::string& id);

// Seals and writes the attempt atomically ("<file>.new", flush, rename,
// directory flush); "wake_attempt_store_unavailable" when the write fails.
void saveWakeAttempt(const Server& s, const std::string& id, const wakeAMTAttempt& attempt);

}  // namespace security
