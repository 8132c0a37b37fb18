// Invocation snapshots: the exact request that started a task in the outside
// coding agent (the provider form) or, for a native task, the canonical
// request its admission wrote (the portable form). A snapshot travels in the
// memory log as "task_invocation" fragments and is reassembled, checked and
// parsed again on every read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "security/memory/store.h"
#include "security/record.h"

namespace security {

// Longest snapshot text and longest input text.
inline constexpr size_t kMaxInvocationText = 1048576;

// The one input element of a snapshot. The keys are declared in byte order
// because the canonical invocation text of a native task is written with
// sorted keys; reading does not depend on the order.
struct InvocationInput {
  std::string text;
  std::string type;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("text", &InvocationInput::text), field("type", &InvocationInput::type)};
  }
  bool operator==(const InvocationInput&) const = default;
};

// The sandbox of a provider-form snapshot. A key counts as absent only when
// it does not occur: an empty "writableRoots" list is present.
struct InvocationSandbox {
  std::string type;
  std::optional<bool> networkAccess;
  List<std::string> writableRoots;
  std::optional<bool> excludeTmpdirEnvVar;
  std::optional<bool> excludeSlashTmp;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("type", &InvocationSandbox::type),
                      field("networkAccess", &InvocationSandbox::networkAccess, omitEmpty),
                      field("writableRoots", &InvocationSandbox::writableRoots, omitEmpty),
                      field("excludeTmpdirEnvVar", &InvocationSandbox::excludeTmpdirEnvVar, omitEmpty),
                      field("excludeSlashTmp", &InvocationSandbox::excludeSlashTmp, omitEmpty)};
  }
  bool operator==(const InvocationSandbox&) const = default;
};

// The provider form, the outside agent's own request. `provider` is never
// read or written as JSON; a parsed snapshot of either form carries it.
struct ProviderInvocation {
  std::string provider;
  std::string threadId;
  List<InvocationInput> input;
  std::string cwd;
  std::string approvalPolicy;
  InvocationSandbox sandboxPolicy;
  std::string model;
  std::string effort;
  static constexpr auto fields() {
    using json::field;
    using json::omitEmpty;
    return std::tuple{field("threadId", &ProviderInvocation::threadId),
                      field("input", &ProviderInvocation::input),
                      field("cwd", &ProviderInvocation::cwd),
                      field("approvalPolicy", &ProviderInvocation::approvalPolicy),
                      field("sandboxPolicy", &ProviderInvocation::sandboxPolicy),
                      field("model", &ProviderInvocation::model, omitEmpty),
                      field("effort", &ProviderInvocation::effort, omitEmpty)};
  }
  bool operator==(const ProviderInvocation&) const = default;
};

// The portable form, written by the native admission. Its keys are declared
// in byte order, which makes Canonical of it the canonical invocation text
// whose Hash is an admission's request hash.
struct PortableInvocation {
  List<InvocationInput> input;
  std::string provider;
  std::string threadId;
  int64_t version = 0;
  static constexpr auto fields() {
    using json::field;
    return std::tuple{field("input", &PortableInvocation::input), field("provider", &PortableInvocation::provider),
                      field("threadId", &PortableInvocation::threadId),
                      field("version", &PortableInvocation::version)};
  }
};

// A reassembled snapshot: the joined text, the fragments in part order and
// the parsed request.
struct invocationSnapshot {
  std::string raw;
  std::vector<InvocationFragment> parts;
  ProviderInvocation parsed;
};

// Parses a snapshot text. An object with a "version" key is the portable
// form ("invalid_portable_invocation"); anything else must be the provider
// form ("invalid_invocation_snapshot"). Either way the answer has provider,
// thread and input set.
ProviderInvocation parseInvocation(std::string_view raw);

// The canonical invocation text of a native task: the portable form of
// version 2 with the provider, the thread and one text input.
std::string canonicalInvocationText(const std::string& provider, const std::string& thread, const std::string& input);

// Reassembles the snapshot of a task from the fragments that `author` stored
// in `conversation` for it, in any order, store lock held. `before` other
// than 0 demands every part first stored below that sequence. Refusals:
// "invocation_fragment_conflict", "invocation_snapshot_incomplete",
// "invocation_not_committed_before_acceptance",
// "invocation_snapshot_too_large", "invocation_hash_mismatch", then the
// parse codes.
invocationSnapshot invocationLocked(const MemoryStore& store, const std::string& author,
                                    const std::string& conversation, const std::string& task,
                                    const std::string& hash, uint64_t before);

// The text of a snapshot's one input.
const std::string& invocationInputText(const invocationSnapshot& s);

}  // namespace security
