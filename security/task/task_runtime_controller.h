// The task runtime controller: the text generation effect
// ("agent.text.generate") of one native task run on a remote device of the
// task's network, the target. A run acquires the writer leases of the
// task's plan through the lease outboxes, builds one resource gate per
// preferred target, lets the runtime selector pick a reachable target,
// prepares the signed generate command in that target's effect outbox and
// runs the entry as a gated continuation over a pinned session. Every step
// resumes from what the outboxes and the memory log already hold, so a run
// cut off anywhere is continued by the next Start and no effect id ever
// gets a second command.
//
// Leases: once an effect is terminal the run releases the writer lease it
// holds on every participant whose grant allows "security.writer.release",
// through that participant's lease outbox, before the terminal status is
// reported: the next task of the network can then be prepared at once
// instead of meeting the finished task's lease until it expires. The
// releases are tried once in a controller's life, by its first terminal
// step; a release that fails is left to the lease's own expiry. A lease
// that a target refused for good (a terminal acquisition whose receipt is a
// failure, such as an acquisition cut off before it left and then
// cancelled by the recovery read) ends the started effect as terminal
// "failed" with "resource_lease_receipt": no effect command was ever signed
// for it, and the attempt can never take that lease again. The refused
// participant's lease outbox records that ending for the effect, so a
// controller built again answers it too, and only for an effect that was
// started. A lease that the target committed but that lapsed before the
// effect's command was sent (a step cut off before its intent record, by a
// stale observation, an unreachable target or a dropped stream, and
// resumed too late) ends the effect the same way, terminal "failed" with
// "resource_lease_expired": every command under that lease expires with
// it, the attempt's acquisition is never signed again, so the effect can
// never run. The lease outbox gets a mark of the task's lapse first, then
// the log the same ended-unrun record (with that code), so the admission,
// the index gates and a controller built again all count the task as
// finished. Once either exists the lapse is never judged on the clock
// again: every later step, Status and settling reads the task as ended
// from it and writes the other one when it is missing, so a failed write
// (a full disk, a kill between the two) followed by a clock stepped back
// never lets the task run.
// A step that fails otherwise reports "recovery_required" with its code; a
// target's signed refusal reads "peer_rejected:" and the target's code.
//
// Stops: Stop records the wish for good. Once the effect's generate entry
// is bound, a signed "agent.text.stop" goes to the target in the
// background (at most one delivery per effect at a time); before that, the
// run sends it itself right before the generate command, so the target
// refuses the generation. One signed stop request is kept per effect and
// sent again unchanged on every retry while it is valid, so retries never
// fill the target's stop registry.
//
// Locks: steps run one at a time on the runner thread, which alone uses the
// selector and the gates, and closes and frees them once the controller is
// closed. mu_ is a leaf held only for short reads and writes of the fields
// it guards. Inside a step the memory store's lock is taken briefly and
// released; the selector's lock, an outbox's task lock and, one at a time,
// a gate's lock, the store's lock or an outbox log's lock nest as their own
// files say. Close takes mu_ alone, never a lock that a step holds across
// an exchange: it waits for the stop deliveries and joins the runner, so
// closing a controller that runs nothing waits for nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "security/crypto.h"
#include "security/memory/store.h"
#include "security/task/continuations.h"
#include "security/task/lease_refusal.h"
#include "security/task/lease_acquisition.h"
#include "security/task/readers.h"
#include "security/task/resource_plan.h"
#include "security/task/runtime_selector.h"
#include "security/task/runtime_types.h"
#include "security/peer/outbox.h"

namespace security {

// Seconds a generate command and a stop command are valid at most.
inline constexpr int64_t kRuntimeCommandValidity = 30;
// How long one stop delivery may take.
inline constexpr auto kStopDeliveryBudget = std::chrono::seconds(15);
// Most preferred targets of one controller.
inline constexpr size_t kMaxPreferredTargets = 16;
// How long the release of one participant's writer lease may take.
inline constexpr auto kLeaseReleaseBudget = std::chrono::seconds(5);

// What the runtime controller of one task is built from. The memory store,
// the outboxes and the functions stay the caller's; the controller never
// closes them.
struct TaskRuntimeConfig {
  std::shared_ptr<MemoryStore> memory;
  std::string root;  // the network owner's key
  ResourcePlan draft;
  // This device's 64-byte signing key; the controller keeps its own copy.
  std::shared_ptr<const SecretBytes> signer;
  std::map<std::string, Outbox*> leaseOutboxes;   // by target
  std::map<std::string, Outbox*> effectOutboxes;  // by target
  LeaseDelivery deliver;
  ResourceExchange exchange;
  std::shared_ptr<RuntimeConnector> connector;
  std::function<RecoveryAuthorizer(const std::string& target)> authorize;
  UnixClock clock;
  List<std::string> preferredTargets;
  // The task ledger's readers of the store (storeTaskReaders() in the node).
  TaskReaders readers;
};

class TaskRuntimeController {
 public:
  ~TaskRuntimeController();
  TaskRuntimeController(const TaskRuntimeController&) = delete;
  TaskRuntimeController& operator=(const TaskRuntimeController&) = delete;

  TaskRuntimeBinding Binding() const { return binding_; }

  // Begins the run of an effect in the background and answers its
  // "starting" status, or the status of the run under way for the same id.
  // "task_runtime_held" for a closed controller or an id out of pattern,
  // "task_runtime_busy" while another effect runs.
  TaskRuntimeStatus Start(const std::string& effectID);
  // The last status of the effect with its stop error, else the status its
  // continuation gives, else the failed status of a refused lease that a
  // step recorded for the effect, or of the task's lapsed lease (a terminal
  // status found is kept as the effect's last one, which a later Start
  // answers too). Wherever a target refused a lease of the task, the
  // read writes that refusal to the memory log (once) whatever it answers.
  // "task_runtime_id", "task_runtime_held", "task_runtime_not_found", the
  // continuation reader's codes and the append's codes.
  TaskRuntimeStatus Status(const std::string& effectID);
  // Asks the target to stop the effect's generation: "task_runtime_id",
  // "task_runtime_held", "task_runtime_stop_not_granted".
  TaskRuntimeStatus Stop(const std::string& effectID);
  // Whether no effect runs or is queued, no stop delivery is under way and
  // no stop is owed: none asked for that no target has recorded yet while
  // its effect is not terminal, and none whose last delivery failed. A
  // controller built again from the same outboxes and log knows no stop, so
  // closing an idle one loses nothing a later one would deliver or show.
  bool Idle() const;
  // Whether a target refused a writer lease of the task's attempt for good:
  // no effect command of the task was ever signed, and none can be, so the
  // task's generation has ended without running. Reads the lease outboxes;
  // the caller makes sure no step runs meanwhile (Idle).
  bool LeaseRefused() const;
  // When the task ended without running, makes sure the memory log says so
  // and answers true: a target's refusal of a writer lease is written to
  // the log; a lapse that the lease outbox marks or the log records gets
  // the one of the two that is missing; a committed lease that has lapsed
  // by the clock while nothing of the task was ever sent is ended as a step
  // would (the mark, then the record). False when the task has not ended
  // so. The same record again writes nothing. The log, not the outbox, is
  // what ends the task for the next admission and for every installation.
  // The outbox's and the append's codes pass (a lapse whose one write
  // landed stays ended all the same); the caller makes sure no step runs
  // meanwhile.
  bool SettleEndedUnrun() const;
  // Refuses further calls, waits for every stop delivery and the run under
  // way, closes the selector and the gates (on the runner) and overwrites
  // the key copy with zeros. A second call does nothing.
  void Close();

  // The controller's key copy: all zeros once closed.
  std::string_view signerKeyForTesting() const { return key_; }

  std::string String() const { return "<native-task-runtime-controller>"; }
  friend std::ostream& operator<<(std::ostream& out, const TaskRuntimeController&) {
    return out << "<native-task-runtime-controller>";
  }

 private:
  friend std::unique_ptr<TaskRuntimeController> NewTaskRuntimeController(TaskRuntimeConfig config);
  TaskRuntimeController() = default;

  struct Prior {
    std::optional<ContinuationRecord> record;  // in intent form
    ContinuationView view;
  };
  // A signed stop request kept for retries.
  struct KeptStop {
    Command command;
    Request request;
    std::string payload;
    int64_t expires = 0;
  };
  using BeforeAdmission = std::function<void()>;

  Prior prior(const std::string& id);
  TaskRuntimeStatus step(const CallContext& ctx, const std::string& effectID);
  TaskRuntimeStatus stepAction(const CallContext& ctx, const std::string& effectID, const std::string& action,
                               const std::string& requiredTarget, const std::string& input,
                               const BeforeAdmission& beforeAdmission);
  // The part of a step for an effect with no intent record.
  TaskRuntimeStatus stepFresh(const CallContext& ctx, const std::string& effectID, const std::string& action,
                              const std::string& requiredTarget, const std::string& input,
                              const BeforeAdmission& beforeAdmission);
  // The participant whose committed lease has lapsed by the controller's
  // clock, else null.
  const ResourceRequirement* lapsedLease() const;
  // The participant whose lease outbox marks the task (or, as marks were
  // written before they were the task's, `effectID`) as ended on its lapsed
  // lease, else null.
  const ResourceRequirement* lapseMarked(const std::string& effectID) const;
  // The participant whose lapsed lease the log's ended-unrun record of the
  // task names, else null.
  const ResourceRequirement* lapseLogged() const;
  // The participant on whose lapsed lease the task ended, by the log's
  // record or the outbox's mark, else null; writes the one of the two that
  // is missing. Its failure is thrown when `strict`, else left to the next
  // call (the other one holds the task ended).
  const ResourceRequirement* lapseRecorded(const std::string& effectID, bool strict) const;
  // When a committed lease has lapsed by the clock, ends the task on it: the
  // outbox's mark, then the log's record; the participant, else null.
  // Throws when neither landed, or when `strict` and one failed.
  const ResourceRequirement* endOnLapse(bool strict) const;
  // Whether anything of the task was ever sent, or may have been: an
  // effect outbox entry past "prepared", or a continuation of the task in
  // the log (one left out of the replay included).
  bool sentAny() const;
  // The terminal status of an effect that ended on a lapsed lease: the one
  // the mark or the log's record holds, or, when the effect has no intent
  // record and no command in any effect outbox past "prepared" and a lease
  // has lapsed, a new ending (endOnLapse). Nothing otherwise.
  std::optional<TaskRuntimeStatus> lapsedEnding(const std::string& effectID);
  TaskRuntimeStatus runEntry(const CallContext& ctx, const std::string& id, const std::string& target,
                             Outbox& outbox, const RuntimeSelection* selection, const ContinuationRecord& record);
  // The verified receipt of a participant's lease acquisition once its
  // outbox entry is terminal, else nothing.
  std::optional<Receipt> acquisitionAnswer(const ResourceRequirement& participant) const;
  // The participants whose lease a target refused for good, in plan order.
  std::vector<const ResourceRequirement*> refusedLeases() const;
  // The binding {key, hash} by which a participant's lease outbox records
  // that the effect ended on that lease: `kind` is "lease_refused" or
  // "lease_lapsed"; an empty `effectID` marks the whole task (a lapse).
  std::pair<std::string, std::string> refusalMark(const ResourceRequirement& participant,
                                                  const std::string& effectID, const std::string& kind) const;
  // Writes the end of the task on the participant's lease to the memory
  // log, so that every installation holding the log sees the task's
  // generation ended without running (written once): the target's refusal
  // when `code` is empty, the lapsed lease when it is kLeaseLapsed.
  void recordRefusal(const ResourceRequirement& participant, const std::string& code) const;
  // The record recordRefusal writes, read from the participant's lease
  // outbox, and its write.
  LeaseRefusal refusalRecord(const ResourceRequirement& participant, const std::string& code) const;
  void writeRefusal(const LeaseRefusal& refusal) const;
  // The terminal "failed" status of a refused lease.
  TaskRuntimeStatus refusedStatus(const std::string& effectID) const;
  // Releases the participants' leases of a terminal effect (best effort).
  void releaseLeases();
  void releaseLease(const ResourceRequirement& participant);
  // Makes the leases, the gates and the selector on the first fresh step.
  void buildSelector(const CallContext& ctx);
  TaskRuntimeStatus viewStatus(const std::string& id, const ContinuationView& view) const;
  TaskRuntimeStatus statusOf(const std::string& id, const std::string& phase, const std::string& state,
                             const std::string& code) const;

  // Records the effect's generate entry; a wanted stop is sent at once when
  // `sendWanted` (its error fails the run before the command is sent).
  void bindStop(const std::string& effectID, const OutboxEntry& entry, bool sendWanted);
  void deliverStop(const std::string& id, const OutboxEntry& entry);
  void sendStop(const std::string& id, const OutboxEntry& entry);
  // Records a delivery's outcome: its error code, or "" once the target
  // recorded the stop (caller holds mu_).
  void stopAnsweredLocked(const std::string& id, const std::string& code);
  // Joins the finished background tasks (caller holds mu_).
  void reapLocked();
  // The runner's loop: the step of each effect Start queues, one at a
  // time, until Close.
  void runQueued();

  // Stop deliveries under way, with their condition.
  int stopWG_ = 0;
  std::condition_variable stopDone_;
  std::set<std::string> stopWanted_;
  std::map<std::string, OutboxEntry> stopEntries_;
  std::set<std::string> stopSending_;
  std::map<std::string, std::string> stopErrors_;
  // Effects whose stop a target recorded.
  std::set<std::string> stopDelivered_;
  std::map<std::string, KeptStop> stopKept_;
  mutable std::mutex mu_;
  TaskRuntimeConfig config_;
  TaskRuntimeBinding binding_;
  std::string running_;
  std::map<std::string, TaskRuntimeStatus> results_;
  // Whether a terminal step tried the lease releases (touched only by the
  // runner).
  bool leasesReleased_ = false;
  std::unique_ptr<RuntimeSelector> selector_;
  std::vector<std::unique_ptr<ResourceAdmission>> gates_;
  bool closed_ = false;
  // Key bytes: 64, overwritten with zeros by Close.
  std::string key_;
  std::string actorPin_;
  // Whether the grant of every participant opens against the owner key and
  // allows "agent.text.stop" (fixed for the plan).
  bool stopGranted_ = false;
  // The participants whose lease this controller may release: a lease
  // outbox, an acquisition command that reads and a grant that opens
  // against the owner key, allowing "security.writer.release" on the
  // acquired resource (fixed for the plan).
  std::set<std::string> releaseGranted_;
  // The runner: one thread for every run of the controller's life, made by
  // the first Start, woken through runWake_ for the effect in queued_; once
  // closed it closes the selector and the gates, and Close joins it.
  std::thread runner_;
  std::condition_variable runWake_;
  std::string queued_;
  // Stop deliveries; a finished one is joined by the next call that starts
  // one, the rest by Close.
  std::vector<std::thread> tasks_;
  std::vector<std::thread::id> finished_;
};

// Builds a controller; checks in this order: "task_runtime_configuration",
// "task_runtime_signer", "task_runtime_draft", "task_runtime_scope",
// "task_runtime_signer" (the store's pin of the actor), the text source
// read's codes and "task_runtime_source", "task_runtime_target",
// "task_runtime_outbox".
std::unique_ptr<TaskRuntimeController> NewTaskRuntimeController(TaskRuntimeConfig config);

}  // namespace security
