// What the stand-in encoder (a test double of the packaged encoder) and the
// tests share: the files it keeps in its working directory and the record
// of one start.
//
// The stand-in appends one StandInStart line to "encoder-starts.log" each
// time it starts and, as a worker, one line to "encoder-requests.log" for
// each request line it reads; it reads its fault switches, one name a line, from
// "encoder-faults" before each encoding (and before its ready frame). The
// switches:
//   reply content:  wrong_model_hash, wrong_manifest_hash, upper_text_hashes,
//                   wrong_dimensions, length_1.0025, length_1.0015,
//                   execution_authorized, extra_version, changed_version
//   reply text:     bad_json, extra_key, duplicate_key, second_value,
//                   oversize (1048577 bytes of output)
//   the process:    exit_1 (after a valid reply), sleep (60 s before it),
//                   grandchild (a process that holds standard output for
//                   2 s after the stand-in exits), touch_pin (appends a byte to the script first)
//   worker only:    bad_ready (the manifest hash as the ready frame's
//                   model), ready_request_id, stale_id, log_line (a line
//                   that is no frame, before the reply), die (exit without
//                   a reply), hang (never answer)
#pragma once

#include <string>

#include "security/record.h"

namespace security::testing {

inline constexpr const char* kStandInStarts = "encoder-starts.log";
inline constexpr const char* kStandInFaults = "encoder-faults";
inline constexpr const char* kStandInRequests = "encoder-requests.log";

struct StandInStart {
  List<std::string> argv;
  List<std::string> env;
  std::string cwd;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("argv", &StandInStart::argv), field("env", &StandInStart::env),
                      field("cwd", &StandInStart::cwd)};
  }
};

// The model directory's "manifest.json" as the stand-in reads it.
struct StandInModel {
  std::string modelHash;
  static constexpr auto fields() { return std::tuple{json::field("model_hash", &StandInModel::modelHash)}; }
};

}  // namespace security::testing
