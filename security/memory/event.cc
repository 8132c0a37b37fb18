/*
 * Seals memory payloads into signed events and opens them again, applying the same header and
 * payload rules on both sides. Sealing checks the input, encrypts the payload JSON with the header
 * as additional data, then signs the packet holding both. Opening reads the packet, matches its
 * header to the binding and a pinned author, verifies the signature, and only then decrypts and
 * judges the payload. A table of kinds decides which part and fields a payload may carry. The
 * first failing check sets the code a caller sees, so the order of checks matters.
 */
#include "security/memory/event.h"

#include "security/encoding.h"
#include "security/rejected.h"

namespace security {
namespace {


// The record parts of a payload, in the order they are judged.
enum class Part { embedding, admission, fragment, commit, invocation, taskRun, transcript, none };

// Only the first part present is reported, so a payload with both an embedding and a task run
// gives Part::embedding; partCount exposes the second one.
Part firstPart(const MemoryPayload& p) {
  if (p.embedding) return Part::embedding;
  if (p.nativeAdmission) return Part::admission;
  if (p.effectFragment) return Part::fragment;
  if (p.effectCommit) return Part::commit;
  if (p.invocation) return Part::invocation;
  if (p.taskRun) return Part::taskRun;
  if (p.transcript) return Part::transcript;
  return Part::none;
}

int partCount(const MemoryPayload& p) {
  return int(p.embedding.has_value()) + int(p.nativeAdmission.has_value()) + int(p.effectFragment.has_value()) +
         int(p.effectCommit.has_value()) + int(p.invocation.has_value()) + int(p.taskRun.has_value()) +
         int(p.transcript.has_value());
}

bool statusOK(const std::string& s) {
  return s == "running" || s == "waiting" || s == "completed" || s == "failed" || s == "unknown" ||
         s == "interrupted";
}

// A kind of the table: the part it carries (none for the scalar kinds) and
// its own check. The part kinds also demand every scalar field empty.
struct KindRule {
  const char* kind;
  Part part;
  bool (*check)(const MemoryPayload&);
};

bool scalarsEmpty(const MemoryPayload& p) {
  return p.role.empty() && p.text.empty() && p.taskID.empty() && p.actionID.empty() && p.status.empty() &&
         p.step == 0 && p.receiptHash.empty();
}

// A scalar kind whose only field is a non-empty text.
bool textOnly(const MemoryPayload& p) {
  return !p.text.empty() && p.role.empty() && p.taskID.empty() && p.actionID.empty() && p.status.empty() &&
         p.receiptHash.empty() && p.step == 0;
}

// memoryPayloadOK calls a check only after firstPart has matched the row's part, which is why
// these functions can dereference the optional without testing it. A part does not settle the
// kind: Part::fragment serves three rows, each with its own check.
constexpr KindRule kKinds[] = {
    {"memory_embedding", Part::embedding, [](const MemoryPayload& p) { return memoryEmbeddingOK(&*p.embedding); }},
    {"native_task_admission", Part::admission,
     [](const MemoryPayload& p) { return nativeAdmissionOK(&*p.nativeAdmission); }},
    {"task_effect_fragment", Part::fragment,
     [](const MemoryPayload& p) { return effectFragmentOK(&*p.effectFragment); }},
    {"task_effect_commit", Part::commit, [](const MemoryPayload& p) { return effectCommitOK(&*p.effectCommit); }},
    {"task_continuation_fragment", Part::fragment, continuationCarrierOK},
    {"task_continuation_commit", Part::commit, continuationCarrierOK},
    {"task_inspection_fragment", Part::fragment, inspectionCarrierOK},
    {"task_inspection_commit", Part::commit, inspectionCarrierOK},
    {"task_invocation", Part::invocation,
     [](const MemoryPayload& p) { return invocationFragmentOK(&*p.invocation); }},
    {"task_run", Part::taskRun, [](const MemoryPayload& p) { return taskRunOK(&*p.taskRun); }},
    {"conversation_event", Part::transcript,
     [](const MemoryPayload& p) { return conversationEventOK(&*p.transcript); }},
    {"message", Part::none,
     [](const MemoryPayload& p) {
       return (p.role == "user" || p.role == "assistant") && !p.text.empty() && p.taskID.empty() &&
              p.actionID.empty() && p.status.empty() && p.receiptHash.empty() && p.step == 0;
     }},
    {"action_receipt", Part::none,
     [](const MemoryPayload& p) {
       return isID(p.taskID) && isID(p.actionID) && statusOK(p.status) && isHashID(p.receiptHash) &&
              p.role.empty() && p.text.empty() && p.step == 0;
     }},
    {"task_checkpoint", Part::none,
     [](const MemoryPayload& p) {
       // Neither text nor step is tested here, so a checkpoint may carry both, within the limits
       // memoryPayloadOK sets for all kinds.
       return isID(p.taskID) && statusOK(p.status) && p.role.empty() && p.actionID.empty() && p.receiptHash.empty();
     }},
    {"conversation_title", Part::none, textOnly},
    {"working_memory", Part::none, textOnly},
};


// Strict base64 of any length, or Rejected `code`.
std::string decodeOr(std::string_view text, int64_t n, const char* code) {
  std::string out;
  if (text.size() > 262144 || !decodeCanonical(text, n, out)) fail(code);
  return out;
}

}  // namespace

bool memoryHeaderOK(const MemoryHeader& h) {
  // The final equality ties sequence and previous together: sequence 1 with a nonzero previous
  // fails, and so does sequence 2 with the zero hash.
  return h.version == 1 && h.kind == "memory-event" && h.sequence >= 1 && h.sequence <= uint64_t(kMaxSafeInteger) &&
         isHashID(h.previous) && isHashID(h.keyID) && isID(h.network) && isID(h.agent) && isID(h.conversation) &&
         isID(h.author) && isID(h.eventID) && ((h.sequence == 1) == (h.previous == kZeroHash));
}

bool memoryPayloadOK(const MemoryPayload& p) {
  if (Canonical(p).size() > kMaxMemoryPayload) return false;
  if (p.step > uint64_t(kMaxSafeInteger)) return false;
  for (const KindRule& rule : kKinds) {
    if (p.kind != rule.kind) continue;
    if (firstPart(p) != rule.part) return false;
    // For Part::none the line above has already proved that no part is present; the scalar kinds
    // test their own fields in check.
    if (rule.part != Part::none && (partCount(p) != 1 || !scalarsEmpty(p))) return false;
    return rule.check(p);
  }
  return false;
}

std::vector<std::string_view> memoryPayloadKinds() {
  std::vector<std::string_view> out;
  for (const KindRule& rule : kKinds) out.push_back(rule.kind);
  return out;
}

Signed SealMemory(const MemoryHeader& h, const MemoryPayload& p, std::string_view key, const Signer* signer) {
  return SealMemoryParts(h, p, key, signer).event;
}

SealedMemory SealMemoryParts(const MemoryHeader& h, const MemoryPayload& p, std::string_view key,
                             const Signer* signer) {
  if (!memoryHeaderOK(h) || !memoryPayloadOK(p) || h.keyID != Hash(key) || signer == nullptr) {
    fail("invalid_memory_event");
  }
  AEAD aead = gcm(key);
  // A fresh random nonce for each event is essential: using one twice under the same key breaks
  // AES-GCM's secrecy and its authentication.
  std::string nonce = RandomBytes(AEAD::kNonceBytes);
  SealedMemory out;
  out.packet.header = h;
  out.packet.nonce = Encode(nonce);
  out.packet.ciphertext = Encode(aead.seal(nonce, Canonical(p), Canonical(h)));
  // As SignWith: the packet's canonical JSON, signed; a packet that cannot
  // be encoded is signBytes' "invalid_body".
  try {
    out.packetJSON = Canonical(out.packet);
  } catch (const Rejected&) {
    out.event = signBytes(nullptr, signer);
    return out;
  }
  out.event = signBytes(&out.packetJSON, signer);
  return out;
}

MemoryOpener::MemoryOpener(const MemoryBinding& b, const std::map<std::string, std::string>& pins,
                           std::string_view key)
    : binding_(b), pins_(pins), keyID_(Hash(key)) {
  try {
    aead_.emplace(gcm(key));
  } catch (...) {
    // The failure is kept, not thrown, so that openWith can report faults of the packet, binding,
    // author and signature ahead of it.
    keyError_ = std::current_exception();
  }
}

OpenedMemory MemoryOpener::open(const Signed& p) const { return openWith(p, nullptr); }

OpenedMemory MemoryOpener::openSealed(const SealedMemory& sealed) const { return openWith(sealed.event, &sealed); }

OpenedMemory MemoryOpener::openWith(const Signed& p, const SealedMemory* sealed) const {
  MemoryPacket read;
  const MemoryPacket* packet = &read;
  std::string body = decodeOr(p.body, -1, "invalid_memory_packet");
  if (body.size() > kMaxMemoryPacket) fail("invalid_memory_packet");
  // The byte comparison ties the kept packet to the body of the event being opened; without it the
  // header and ciphertext could come from a different packet.
  if (sealed && body == sealed->packetJSON && json::ProvenRoundTrip(sealed->packet, body)) {
    // The strict reading of these bytes gives back the packet sealed.
    packet = &sealed->packet;
  } else {
    try {
      Strict(body, read);
    } catch (const Rejected&) {
      fail("invalid_memory_packet");
    }
  }
  const MemoryHeader& h = packet->header;
  if (!memoryHeaderOK(h) || h.network != binding_.network || h.agent != binding_.agent || h.keyID != keyID_) {
    fail("memory_binding_mismatch");
  }
  // The header must be read before the signature is verified, because its author picks the pinned
  // key; nothing from it is returned unless that check passes.
  auto pin = pins_.find(h.author);
  if (pin == pins_.end()) fail("untrusted_memory_author");
  (void)verifiedBody(p, pin->second);
  // This must precede the use of aead_, which is empty when the constructor caught an error.
  if (keyError_) std::rethrow_exception(keyError_);
  std::string nonce = decodeOr(packet->nonce, AEAD::kNonceBytes, "invalid_memory_ciphertext");
  std::string ciphertext = decodeOr(packet->ciphertext, -1, "invalid_memory_ciphertext");
  if (ciphertext.size() > kMaxMemoryCiphertext) fail("invalid_memory_ciphertext");
  OpenedMemory out;
  std::string plaintext;
  if (!aead_->open(nonce, ciphertext, Canonical(h), plaintext)) fail("memory_authentication_failed");
  try {
    Strict(plaintext, out.payload);
  } catch (const Rejected&) {
    fail("memory_authentication_failed");
  }
  // A correct tag proves only that a holder of the key sealed these bytes, so the payload rules
  // are applied again. A failed tag, unreadable JSON and a refused payload share one code.
  if (!memoryPayloadOK(out.payload)) fail("memory_authentication_failed");
  out.header = h;
  return out;
}

OpenedMemory OpenMemory(const Signed& p, const MemoryBinding& b, const std::map<std::string, std::string>& pins,
                        std::string_view key) {
  // The temporary opener lives until open returns, so its reference to pins stays valid.
  return MemoryOpener(b, pins, key).open(p);
}

}  // namespace security
