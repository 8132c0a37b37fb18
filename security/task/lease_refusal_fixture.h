// A target's refusal of an author's writer lease for a native task, signed
// from scratch as the task runtime would record it: the owner's grant to
// the author on the target, the author's "security.writer.acquire" under it
// with the task's fence, and the target's failed receipt for it. The record
// carries the target's public key.
#pragma once

#include <string>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/protocol.h"
#include "security/task/lease_refusal.h"
#include "security/task_fixture.h"
#include "security/writer.h"

namespace security::testing {

struct LeaseRefusalParties {
  std::string network;
  const SecretBytes* owner = nullptr;
  std::string author;
  const SecretBytes* authorKey = nullptr;
  std::string target;
  const SecretBytes* targetKey = nullptr;
  int64_t now = 0;  // the acquisition's issue time
};

inline LeaseRefusal signedLeaseRefusal(const LeaseRefusalParties& w, const std::string& task,
                                       const std::string& conversation) {
  Grant g;
  g.version = 1;
  g.kind = "grant";
  g.network = w.network;
  g.id = "grant-lease";
  g.revision = 1;
  g.subject = w.author;
  g.subjectKey = Encode(w.authorKey->view().substr(32));
  g.target = w.target;
  g.actions = {"agent.text.generate", "security.writer.acquire"};
  g.resources = {"repo"};
  g.notBefore = w.now - 60;
  g.expires = w.now + 3600;
  TaskFence fence = sampleFence();
  fence.task = task;
  fence.conversation = conversation;
  fence.actions = {"agent.text.generate"};
  WriterChange change;
  change.version = 2;
  change.ttl = 60;
  change.task = fence;
  Command acquire;
  acquire.version = 1;
  acquire.kind = "command";
  acquire.network = w.network;
  acquire.id = "acquire-" + task.substr(0, 16);
  acquire.subject = w.author;
  acquire.target = w.target;
  acquire.grantID = g.id;
  acquire.grantRevision = 1;
  acquire.action = "security.writer.acquire";
  acquire.resource = "repo";
  acquire.epoch = 1;
  acquire.issued = w.now;
  acquire.expires = w.now + 30;
  LeaseRefusal refusal;
  refusal.version = 1;
  refusal.task = task;
  refusal.leasePayload = Bytes(Canonical(change));
  acquire.payloadHash = Hash(refusal.leasePayload);
  refusal.leaseRequest = Request{Sign(g, w.owner->view()), Sign(acquire, w.authorKey->view())};
  Receipt answer;
  answer.version = 1;
  answer.kind = "receipt";
  answer.network = w.network;
  answer.device = w.target;
  answer.subject = w.author;
  answer.id = acquire.id;
  answer.requestHash = requestHash(refusal.leaseRequest);
  answer.policyRevision = 1;
  answer.outcome = Outcome{"failed", "writer_acquisition_cancelled", Bytes()};
  refusal.leaseReceipt = Sign(answer, w.targetKey->view());
  refusal.targetKey = Encode(w.targetKey->view().substr(32));
  return refusal;
}

}  // namespace security::testing
