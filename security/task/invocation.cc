/*
 * Parses the request that started a task and rebuilds its text from fragments in the memory log.
 * invocationLocked gathers one author's fragments, joins them by part number, compares the hash of
 * the whole and only then calls parseInvocation. That function tells the two forms apart by the
 * version key and answers both as a ProviderInvocation. The caller holds the store lock during
 * reassembly. canonicalInvocationText goes the other way and writes the portable form.
 */
#include "security/task/invocation.h"

#include <map>

#include "security/encoding.h"
#include "security/json.h"
#include "security/rejected.h"

namespace security {
namespace {


bool utf8Text(const std::string& s, size_t max) { return !s.empty() && s.size() <= max && validUTF8(s); }

bool inputOK(const List<InvocationInput>& input) {
  return input.size() == 1 && input[0].type == "text" && utf8Text(input[0].text, kMaxInvocationText);
}

bool sandboxOK(const InvocationSandbox& s) {
  // Presence counts here, not value: an empty writableRoots list is not null, and an optional bool
  // holding false is still set. So readOnly with "excludeSlashTmp":false is refused just as with
  // true.
  bool roots = !s.writableRoots.isNull();
  if (s.type == "readOnly") return !roots && !s.excludeTmpdirEnvVar && !s.excludeSlashTmp;
  if (s.type == "workspaceWrite") {
    if (s.writableRoots.empty() || s.writableRoots.size() > 16) return false;
    for (const std::string& r : s.writableRoots) {
      if (!utf8Text(r, 4096)) return false;
    }
    return true;
  }
  if (s.type == "dangerFullAccess") {
    return !roots && !s.networkAccess && !s.excludeTmpdirEnvVar && !s.excludeSlashTmp;
  }
  return false;
}

bool providerOK(const ProviderInvocation& p) {
  return isID(p.threadId) && inputOK(p.input) && utf8Text(p.cwd, 4096) &&
         (p.approvalPolicy == "never" || p.approvalPolicy == "on-request") && sandboxOK(p.sandboxPolicy) &&
         p.model.size() <= 128 && validUTF8(p.model) && p.effort.size() <= 128 && validUTF8(p.effort);
}

}  // namespace

ProviderInvocation parseInvocation(std::string_view raw) {
  json::Value v;
  if (raw.size() > kMaxInvocationText || !json::ParseLoose(raw, v) || v.kind != json::Value::Kind::Object) {
    fail("invalid_invocation_snapshot");
  }
  bool portable = false;
  // The loose parse serves only to pick the form; Strict then reads the raw text again against the
  // fields of that form.
  for (const json::Member& m : v.members) portable = portable || m.key == "version";
  ProviderInvocation out;
  if (portable) {
    PortableInvocation p;
    try {
      Strict(raw, p);
    } catch (const Rejected&) {
      fail("invalid_portable_invocation");
    }
    if (p.version != 2 || !isID(p.provider) || !isID(p.threadId) || !inputOK(p.input)) {
      fail("invalid_portable_invocation");
    }
    out.provider = p.provider;
    out.threadId = p.threadId;
    out.input = p.input;
    return out;
  }
  try {
    Strict(raw, out);
  } catch (const Rejected&) {
    fail("invalid_invocation_snapshot");
  }
  if (!providerOK(out)) fail("invalid_invocation_snapshot");
  // The field has no JSON key, so Strict cannot fill it and it is set here.
  out.provider = "codex";
  return out;
}

std::string canonicalInvocationText(const std::string& provider, const std::string& thread,
                                    const std::string& input) {
  PortableInvocation p;
  p.input = List<InvocationInput>(std::vector<InvocationInput>{InvocationInput{input, "text"}});
  p.provider = provider;
  p.threadId = thread;
  p.version = 2;
  return Canonical(p);
}

invocationSnapshot invocationLocked(const MemoryStore& store, const std::string& author,
                                    const std::string& conversation, const std::string& task,
                                    const std::string& hash, uint64_t before) {
  struct Taken {
    InvocationFragment fragment;
    uint64_t sequence = 0;
  };
  std::map<int64_t, Taken> taken;
  int64_t parts = 0;
  const auto& index = store.invocationPositionsLocked();
  if (auto it = index.find({author, conversation, task}); it != index.end()) {
    for (size_t pos : it->second) {
      const OpenedMemory& e = store.taskEventLocked(pos).opened;
      if (!e.payload.invocation || e.header.author != author || e.header.conversation != conversation ||
          e.payload.invocation->task != task) {
        continue;
      }
      const InvocationFragment& f = *e.payload.invocation;
      if (taken.empty()) parts = f.parts;
      if (f.requestHash != hash || f.parts != parts) fail("invocation_fragment_conflict");
      // try_emplace keeps the first copy of a part. An identical repeat is accepted and leaves the
      // earlier sequence in place, which is the one compared with `before`.
      auto [at, first] = taken.try_emplace(f.part, Taken{f, e.header.sequence});
      if (!first && !(at->second.fragment == f)) fail("invocation_fragment_conflict");
    }
  }
  if (taken.empty() || int64_t(taken.size()) < parts) fail("invocation_snapshot_incomplete");
  invocationSnapshot s;
  for (int64_t part = 0; part < parts; ++part) {
    const Taken& t = taken.at(part);
    // The bound is exclusive: with `before` 7, a part stored at 6 passes and one at 7 is refused.
    if (before != 0 && t.sequence >= before) fail("invocation_not_committed_before_acceptance");
    s.raw += t.fragment.text;
    // Checked after each part, so an oversized series is refused before it is hashed or parsed.
    if (s.raw.size() > kMaxInvocationText) fail("invocation_snapshot_too_large");
    s.parts.push_back(t.fragment);
  }
  if (Hash(s.raw) != hash) fail("invocation_hash_mismatch");
  s.parsed = parseInvocation(s.raw);
  return s;
}

const std::string& invocationInputText(const invocationSnapshot& s) { return s.parsed.input.at(0).text; }

}  // namespace security
