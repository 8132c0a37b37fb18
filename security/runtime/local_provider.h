// The generation mode of the local provider process: the node's text
// provider. Each generation runs the pinned provider script once as a child
// process, hands it the task's text context and accepts its text only when
// the reply is bound to exactly that context, provider and profile and the
// workspace stood at the version the installation expects both before and
// after. A generation stopped through its context asks the child to stop
// with SIGTERM, and the stop counts only when the child confirms it.
#pragma once

#include <string>

#include "security/cancel.h"
#include "security/record.h"
#include "security/runtime/local_probe.h"
#include "security/task/task_text.h"
#include "security/task/text_provider.h"
#include "security/task_preparation.h"

namespace security {

// Most bytes of the encoded context and of the child's output.
inline constexpr size_t kGenerationLimit = 65536;

// The reply of a generation child.
struct GenerationReply {
  int64_t version = 0;
  std::string text;
  std::string inputHash;
  std::string fenceHash;
  std::string effectID;
  std::string provider;
  std::string profileHash;
  std::string contextHash;
  bool executionAuthorized = false;
  static constexpr auto fields() {
    using json::field;
    using R = GenerationReply;
    return std::tuple{field("version", &R::version),
                      field("text", &R::text),
                      field("input_hash", &R::inputHash),
                      field("fence_hash", &R::fenceHash),
                      field("effect_id", &R::effectID),
                      field("provider", &R::provider),
                      field("profile_hash", &R::profileHash),
                      field("context_hash", &R::contextHash),
                      field("execution_authorized", &R::executionAuthorized)};
  }
};

// What a generation child writes after it was asked to stop.
struct StopAcknowledgement {
  int64_t version = 0;
  bool stopped = false;
  std::string inputHash;
  std::string fenceHash;
  std::string effectID;
  std::string contextHash;
  static constexpr auto fields() {
    using json::field;
    using A = StopAcknowledgement;
    return std::tuple{field("version", &A::version),       field("stopped", &A::stopped),
                      field("input_hash", &A::inputHash),  field("fence_hash", &A::fenceHash),
                      field("effect_id", &A::effectID),    field("context_hash", &A::contextHash)};
  }
};

// The text of a generation reply bound to the context, the provider and the
// profile; "local_provider_reply_binding" otherwise.
std::string checkGenerationReply(std::string_view output, const TaskTextContext& context,
                                 const LocalResourceProcess& config);

// Whether the output is a stop acknowledgement of exactly this context.
bool stopAcknowledged(std::string_view output, const TaskTextContext& context);

// The provider and the readiness probe built from one configuration.
struct LocalProcessTaskRuntime {
  TaskTextProvider provider;
  TaskResourceSource resources;
};

// Builds the local provider for the workspace version the installation
// expects: "local_provider_configuration" when that version or the
// configured profile hash is not 64 lowercase hex, when the arguments do not
// hold exactly one "--readiness", or when one begins with
// "--expected-workspace-version"; the readiness probe's construction
// refusals pass unchanged. A generation's refusals:
// "local_provider_version_changed" (the probe reports another workspace
// version before or after), "local_provider_context_limit" (the context does
// not encode in 65536 bytes); these two, and the probe's refusals, come as
// ProviderRefused when no generation child was started; "local_provider_failed_or_unknown" (the child
// did not start, failed, ran past its limit or wrote more than 65536 bytes),
// "local_provider_reply_binding" (the output is not a bound reply),
// "local_provider_stop_unconfirmed" (stopped, and the output is not a
// matching stop acknowledgement); Cancelled when stopped and confirmed, or
// stopped before the child started. The probe's refusals pass unchanged.
LocalProcessTaskRuntime NewLocalProcessTaskRuntime(const LocalResourceProcess& config,
                                                   const std::string& expectedVersion,
                                                   const LocalProcessTiming& timing = {});

}  // namespace security
