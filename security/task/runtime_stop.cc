// The sending side of a stop: a signed "agent.text.stop" of the effect's
// generate command, under the same grant, to the same target, answered by
// the target's text stop registry with "task_text_stop_recorded".
#include <algorithm>
#include <string>
#include <utility>

#include "security/encoding.h"
#include "security/receipt.h"
#include "security/rejected.h"
#include "security/task/task_runtime_controller.h"
#include "security/task/text_stop_registry.h"

namespace security {
namespace {

// The outcome code of a stop the target's registry recorded.
constexpr const char* kStopRecorded = "task_text_stop_recorded";

}  // namespace

TaskRuntimeStatus TaskRuntimeController::Stop(const std::string& effectID) {
  if (!isID(effectID)) throw Rejected("task_runtime_id");
  std::lock_guard<std::mutex> lock(mu_);
  if (closed_) throw Rejected("task_runtime_held");
  if (!stopGranted_) throw Rejected("task_runtime_stop_not_granted");
  stopWanted_.insert(effectID);
  auto known = results_.find(effectID);
  TaskRuntimeStatus status = known != results_.end()
                                 ? known->second
                                 : statusOf(effectID, "starting", "unknown", "task_text_stop_pending");
  if (status.phase == "terminal") return status;
  auto entry = stopEntries_.find(effectID);
  if (entry != stopEntries_.end() && !stopSending_.count(effectID)) {
    reapLocked();
    stopSending_.insert(effectID);
    ++stopWG_;
    tasks_.emplace_back([this, effectID, e = entry->second] { deliverStop(effectID, e); });
  }
  status.stopError.clear();
  return status;
}

void TaskRuntimeController::deliverStop(const std::string& id, const OutboxEntry& entry) {
  std::string code;
  try {
    sendStop(id, entry);
  } catch (...) {
    code = Code(std::current_exception());
  }
  std::lock_guard<std::mutex> lock(mu_);
  stopSending_.erase(id);
  stopAnsweredLocked(id, code);
  --stopWG_;
  finished_.push_back(std::this_thread::get_id());
  stopDone_.notify_all();
}

void TaskRuntimeController::bindStop(const std::string& effectID, const OutboxEntry& entry, bool sendWanted) {
  bool wanted = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopEntries_[effectID] = entry;
    wanted = stopWanted_.count(effectID) != 0;
  }
  if (!wanted || !sendWanted) return;
  // A failure here fails the run instead; a success clears the last
  // failure as a background delivery's does.
  sendStop(effectID, entry);
  std::lock_guard<std::mutex> lock(mu_);
  stopAnsweredLocked(effectID, "");
}

void TaskRuntimeController::stopAnsweredLocked(const std::string& id, const std::string& code) {
  if (code.empty()) {
    stopErrors_.erase(id);
    stopDelivered_.insert(id);
  } else {
    stopErrors_[id] = code;
  }
}

void TaskRuntimeController::sendStop(const std::string& id, const OutboxEntry& entry) {
  Command original;
  require(CodeOf([&] { Strict(Decode(entry.request.command.body, -1), original); }).empty() &&
              original.action == "agent.text.generate",
          "task_runtime_stop_original");
  Grant grant;
  require(CodeOf([&] { openSigned(entry.request.grant, config_.root, grant); }).empty() &&
              std::find(grant.actions.begin(), grant.actions.end(), "agent.text.stop") != grant.actions.end(),
          "task_runtime_stop_not_granted");

  // One signed stop per effect, sent again unchanged on every retry while
  // it is valid: the target's registry then holds one request for it, and a
  // retry is answered with the receipt it already gave. Only an expired
  // stop, which no target accepts, is replaced.
  KeptStop stop;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const int64_t now = config_.clock();
    auto kept = stopKept_.find(id);
    if (kept != stopKept_.end() && now < kept->second.expires) {
      stop = kept->second;
    } else {
      TaskTextStopRequest body{1, entry.request, entry.payload};
      stop.payload = Canonical(body);
      stop.command.version = 1;
      stop.command.kind = "command";
      stop.command.network = original.network;
      stop.command.id = "stop-" + Hash(original.id + "|" + original.payloadHash + "|" + std::to_string(now));
      stop.command.subject = original.subject;
      stop.command.target = original.target;
      stop.command.grantID = grant.id;
      stop.command.grantRevision = grant.revision;
      stop.command.action = "agent.text.stop";
      stop.command.resource = original.resource;
      stop.command.epoch = original.epoch;
      stop.command.issued = now;
      stop.command.expires = std::min(grant.expires, now + kRuntimeCommandValidity);
      stop.command.payloadHash = Hash(stop.payload);
      stop.request = Request{entry.request.grant, Sign(stop.command, key_)};
      stop.expires = stop.command.expires;
      stopKept_[id] = stop;
    }
  }

  const Signed answer =
      config_.exchange(CallContext::WithTimeout(kStopDeliveryBudget), original.target, stop.request, stop.payload);
  auto box = config_.effectOutboxes.find(original.target);
  require(box != config_.effectOutboxes.end() && box->second, "task_runtime_stop_target");
  const Receipt receipt =
      VerifyReceipt(answer, box->second->Binding().peerSigningKey, stop.command, requestHash(stop.request));
  require(receipt.outcome.state == "completed" && receipt.outcome.code == kStopRecorded,
          "task_runtime_stop_unconfirmed");
}

}  // namespace security
