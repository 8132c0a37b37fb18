/*
 * Turns a task-bound generate command into a proposed text, and refuses it when the records of the
 * task don't support it. A preflight checks the lease and the continuations; the handler then
 * prepares the context, gathers the history, calls the provider and prepares the context again to
 * see whether its source moved. Failures inside the handler travel as Refusal and become outcomes,
 * whereas preflight failures are thrown as Rejected. The handler and preflights reach the engine
 * through a shared state whose pointer is filled in after construction.
 */
#include "security/task/text_engine.h"

#include <algorithm>
#include <vector>

#include "security/encoding.h"
#include "security/files.h"
#include "security/rejected.h"
#include "security/task/continuations.h"
#include "security/task/task_text.h"
#include "security/task/text_stop_registry.h"
#include "security/task/workspace.h"
#include "security/task_fence.h"
#include "security/writer.h"

namespace security {
namespace {

constexpr const char* kGenerate = "agent.text.generate";

// Everything the handler and the preflights share. The engine pointer is set
// once the engine exists; both run under its mutex.
struct TextEngineState {
  Engine* engine = nullptr;
  MemoryStore* memory = nullptr;
  TaskTextProvider provider;
  TaskReaders readers;
  // Stays null for a provider that can't be cancelled; propose touches it only on the cancellable
  // path.
  std::shared_ptr<textStopRegistry> stops;
  TaskResourceSource resources;
};

// An outcome that ends the handler early: "failed" with the code, or
// "unknown" when the provider may have run.
struct Refusal {
  std::string state;
  std::string code;
};

[[noreturn]] void refuse(std::string code) { throw Refusal{"failed", std::move(code)}; }
[[noreturn]] void unconfirmed(const char* code) { throw Refusal{"unknown", code}; }

// Runs a step whose Rejected code (or "internal_error") becomes the outcome
// code.
template <class F>
auto step(F&& f) {
  // A Refusal passes through untouched. Caught by the general handler it would lose its own code,
  // and an "unknown" state would turn into "failed".
  try {
    return f();
  } catch (const Refusal&) {
    throw;
  } catch (...) {
    refuse(Code(std::current_exception()));
  }
}

// Null when the network has no lease or the lease isn't bound to a task. The pointer leads into
// the journal's own record, so use it before the lease changes.
const TaskFence* currentFence(Journal& j, const std::string& network) {
  const writerTransition* t = j.writer(network);
  return t && t->task ? &*t->task : nullptr;
}

// Whether a continuation view of this command's id describes this command.
bool sameCommand(const ContinuationView& view, const Command& c, const std::string& requestHash) {
  // A view whose receipt is already verified never counts as this command, even if every hash
  // agrees; callers then refuse the id as already recorded.
  return view.author == c.subject && view.target == c.target && !view.receiptVerified &&
         view.requestHash == requestHash && view.payloadHash == c.payloadHash;
}

// The text preflight: the lease is task-bound, the store serves the
// command's network, and no continuation of the task contradicts the
// command or waits for reconciliation.
void textPreflight(TextEngineState& s, const Verified& v) {
  const Command& c = v.command;
  Journal& j = s.engine->journal();
  const writerTransition* t = j.writer(c.network);
  if (!t || !t->task) throw Rejected("task_binding_required");
  if (s.memory->binding().network != c.network) throw Rejected("task_text_provider_binding");
  const TaskFence& f = *t->task;
  for (const ContinuationView& view : Continuations(*s.memory, s.readers, f.conversation, f.task, t->ownerKey, {})) {
    // The command's own id is tested first, so a matching view of this very command doesn't block
    // it even while it needs a receiver check. Only other effects have to be settled.
    if (view.id == c.id) {
      if (!sameCommand(view, c, v.requestHash)) throw Rejected("task_text_portable_effect_already_recorded");
    } else if (view.needsReceiverCheck) {
      throw Rejected("task_text_portable_reconciliation_required");
    }
  }
}

// The resource-bound preflight, after the text preflight: the effect's
// admitted versions must still hold on this device.
void resourcePreflight(TextEngineState& s, const Verified& v, std::string_view payload) {
  textPreflight(s, v);
  const Command& c = v.command;
  const TaskFence* f = currentFence(s.engine->journal(), c.network);
  TaskEffectEnvelope envelope;
  // The order matters: Strict fills the envelope as part of the condition, and the later terms
  // read it only if parsing succeeded.
  bool bound = f && CodeOf([&] { Strict(payload, envelope); }).empty() && envelope.admission &&
               isHashID(envelope.admission->planHash) &&
               resourceVersionsOK(envelope.admission->versions, *f, false);
  if (!bound) throw Rejected("resource_effect_binding_required");
  // The inspection works on a copy made through the canonical form, detached from the journal's
  // record.
  TaskFence copy;
  if (!CodeOf([&] { Strict(Canonical(*f), copy); }).empty()) throw Rejected("resource_scope_invalid");
  std::map<std::string, std::string> now = inspectTaskResources(s.resources, c, copy);
  if (!resourceVersionsOK(now, copy, false)) throw Rejected("resource_readiness_unavailable");
  // Every admitted resource must be present with the same version. If "repo" was admitted at
  // version A and is now at B, or gone, the effect is refused.
  for (const auto& [resource, version] : envelope.admission->versions) {
    auto it = now.find(resource);
    if (it == now.end() || it->second != version) throw Rejected("resource_artifact_changed");
  }
}

// The history rows of the task's earlier effects: the portable ones from
// its continuations and the local ones from the ledger, sorted by id.
List<TaskTextHistory> history(TextEngineState& s, const Command& c, const writerTransition& t,
                              const TaskTextContext& context, const taskEffectKey& own) {
  Journal& j = s.engine->journal();
  std::vector<TaskTextHistory> rows;
  std::map<std::string, ContinuationView> portable;
  auto views = step([&] { return Continuations(*s.memory, s.readers, context.conversation, context.task, t.ownerKey, {}); });
  for (const ContinuationView& view : views) {
    // This command is not part of its own history, but a contradicting record under its id still
    // ends the generation.
    if (view.id == c.id) {
      if (!sameCommand(view, c, own.requestHash)) refuse("task_text_portable_effect_already_recorded");
      continue;
    }
    // Stricter than the preflight: an effect in state "unknown" is refused too, since its result
    // can't be told to the provider as fact.
    if (view.needsReceiverCheck || view.state == "unknown") refuse("task_text_portable_reconciliation_required");
    // Portable records may only report what happened. One that claims authority, a retry or a
    // verified current state is not accepted as history.
    if (view.executionAuthorized || view.canRetry || view.currentStateVerified) {
      refuse("task_text_portable_authority_invalid");
    }
    portable[view.id] = view;
    rows.push_back(TaskTextHistory{view.id, view.state, view.code, view.resultHash, view.text});
  }

  // The ledger's effects of this task, in index order (byte order of
  // network ":" task ":" id).
  std::vector<const taskEffectKey*> local;
  // The closing colon keeps tasks apart: the prefix "net-1:task-1:" doesn't match keys of
  // "task-10".
  const std::string prefix = c.network + ":" + context.task + ":";
  const auto& effects = j.taskEffects();
  for (auto it = effects.lower_bound(prefix); it != effects.end() && it->first.starts_with(prefix); ++it) {
    // The fields are compared as well as the key text, and the current effect is left out because
    // its attempt is recorded but has no result yet.
    if (it->second.network == c.network && it->second.task == context.task && it->second.id != c.id) {
      local.push_back(&it->second);
    }
  }
  // Checked before any receipt is opened, so an oversized ledger costs no signature work. 32
  // effects pass and 33 are refused.
  if (local.size() > kMaxTextHistoryRows) refuse("task_text_history_budget");
  for (const taskEffectKey* e : local) {
    const ActionState* state = j.state(e->network + ":" + e->subject + ":" + e->id);
    // An earlier effect without a receipt has an open result, and a history that silently dropped
    // it would mislead the provider.
    if (!state || !state->receipt) refuse("task_text_prior_result_missing");
    Receipt r;
    // The receipt must carry this journal's signature and also name this exact effect; a genuine
    // receipt of another command is refused.
    bool valid = CodeOf([&] { openSigned(*state->receipt, j.keyID(), r); }).empty() &&
                 r.requestHash == e->requestHash && r.network == c.network && r.subject == e->subject &&
                 r.id == e->id && r.device == c.target;
    if (!valid) refuse("task_text_prior_result_invalid");
    TaskTextHistory row{e->id, r.outcome.state, r.outcome.code, Hash(r.outcome.payload), ""};
    // An effect known both ways already has its row from the continuation. The two must agree, and
    // the local one is then skipped so that the id appears once.
    if (auto kept = portable.find(e->id); kept != portable.end()) {
      const ContinuationView& view = kept->second;
      if (view.target != c.target || view.state != row.state || view.code != row.code ||
          view.resultHash != row.resultHash) {
        refuse("task_text_portable_local_conflict");
      }
      continue;
    }
    if (r.outcome.state == "completed" && r.outcome.code == "text_proposed") {
      // Before its text is reused, an earlier proposal must belong to this task, conversation and
      // input, carry the fence hash recorded for its effect and authorise nothing.
      TaskTextProposal p;
      bool ok = CodeOf([&] { Strict(r.outcome.payload, p); }).empty() && p.reference.task == context.task &&
                p.reference.conversation == context.conversation && isHashID(p.reference.sourceEventHash) &&
                p.reference.inputHash == context.inputHash && !p.executionAuthorized && p.fenceHash == e->fenceHash &&
                isHashID(p.contextHash);
      if (!ok) refuse("task_text_prior_proposal_invalid");
      row.text = p.text;
    } else if (r.outcome.code == "workspace_file_created") {
      row.text = step([&] { return workspaceResultText(r.outcome.state, r.outcome.code, r.outcome.payload); });
    }
    rows.push_back(std::move(row));
  }
  // Portable and local rows were added in two runs; sorting by id makes the order independent of
  // where a row came from.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  // The earlier limit covered local effects only. Twenty local and twenty different portable rows
  // pass it but make 40 here, which is refused.
  if (rows.size() > kMaxTextHistoryRows) refuse("task_text_history_budget");
  return List<TaskTextHistory>(std::move(rows));
}

// The provider's text, or the outcome that replaces it.
std::string propose(TextEngineState& s, const Command& c, const TaskTextContext& context,
                    const taskEffectKey& own) {
  const TaskTextProvider& p = s.provider;
  // Without a cancellable function there is nothing to stop, so no registry entry is made.
  if (!p.proposeContext) {
    try {
      return p.propose(context);
    } catch (const ProviderRefused& r) {
      refuse(r.code());
    } catch (...) {
      // Only ProviderRefused is a definite "failed". After any other exception the call may have
      // had an effect, so the outcome is "unknown".
      unconfirmed("task_text_provider_unconfirmed");
    }
  }
  textStopTarget target{c.network, context.task, context.conversation, c.subject,       c.target,
                        c.id,      c.epoch,      context.fenceHash,    own.requestHash, c.expires};
  // The generation is registered before the provider is called, so that a stop can reach the
  // running call. A failure here is a plain "failed", as the provider hasn't started.
  textStopRegistry::Generation generation = step([&] { return s.stops->begin(target); });
  try {
    return p.proposeContext(generation.context(), context);
  } catch (const Cancelled&) {
    // A Cancelled exception counts as a stop only if this generation was really cancelled; thrown
    // for another reason, it leaves the result unconfirmed.
    if (generation.context().cancelled()) refuse("task_text_stopped");
    unconfirmed("task_text_provider_unconfirmed");
  } catch (const ProviderRefused& r) {
    refuse(r.code());
  } catch (...) {
    unconfirmed("task_text_provider_unconfirmed");
  }
}

Outcome generate(TextEngineState& s, const Command& c, std::string_view input) {
  Journal& j = s.engine->journal();
  const writerTransition* t = j.writer(c.network);
  // The lease must name both the provider and the runtime hash this engine was built with, so a
  // lease for another runtime is not served.
  if (!t || !t->task || s.memory->binding().network != c.network || t->task->provider != s.provider.provider ||
      t->task->runtimeHash != s.provider.runtimeHash) {
    refuse("task_text_provider_binding");
  }
  const TaskFence& f = *t->task;
  TaskTextRequest request;
  if (!CodeOf([&] { Strict(input, request); }).empty() || request.version != 1 || request.task != f.task ||
      request.conversation != f.conversation) {
    refuse("task_text_reference_mismatch");
  }
  // Run once before and once after the provider call, so both contexts are built in the same way
  // and can be compared.
  auto prepare = [&] { return PrepareTaskText(*s.memory, s.readers, request.conversation, request.task, {}); };
  TaskTextContext context = step(prepare);
  // The prepared context must reproduce the whole request, and the lease must agree on goal and
  // checkpoint. A request made for an older checkpoint ends here.
  if (!(static_cast<const TaskTextRequest&>(context) == request) || context.goalHash != f.goalHash ||
      request.sourceEventHash != f.checkpointHash) {
    refuse("task_text_checkpoint_mismatch");
  }
  // The fence hash, effect id and history are all in place before bindHistory works on the
  // context.
  context.fenceHash = taskFenceHash(f);
  context.effectID = c.id;
  // The attempt of this effect is on record (the engine wrote it before
  // calling the handler); its request hash binds the stop and the history.
  const taskEffectKey* own = j.taskEffect(c.network + ":" + f.task + ":" + c.id);
  if (!own) refuse("task_text_prior_result_missing");
  context.history = history(s, c, *t, context, *own);
  step([&] { bindHistory(context, s.readers); });

  std::string text = propose(s, c, context, *own);
  // Unusable text is "unknown" rather than "failed", because by now the provider has run.
  if (!proposedTextOK(text)) unconfirmed("task_text_provider_invalid_output");

  TaskTextContext again;
  // The task's records may have moved during a slow provider call. The text is dropped unless the
  // request and goal still come out the same.
  if (!CodeOf([&] { again = prepare(); }).empty() || !(static_cast<const TaskTextRequest&>(again) == request) ||
      again.goalHash != context.goalHash) {
    refuse("task_text_source_changed");
  }
  // The false flag marks the text as a proposal only; history refuses an earlier proposal in which
  // it is set.
  TaskTextProposal proposal{request, context.fenceHash, text, false, context.contextHash};
  return Outcome{"completed", "text_proposed", Bytes(Canonical(proposal))};
}

}  // namespace

std::unique_ptr<Engine> NewTaskTextEngine(TaskTextEngineSetup setup) {
  const TaskTextProvider& p = setup.provider;
  if (!setup.memory || !isID(p.provider) || !isHashID(p.runtimeHash) || (!p.propose && !p.proposeContext)) {
    throw Rejected("invalid_task_text_provider");
  }
  // A caller's handler under this name would be silently overwritten below, so it is refused
  // instead.
  if (setup.handlers.count(kGenerate)) throw Rejected("reserved_task_text_handler");
  auto state = std::make_shared<TextEngineState>();
  state->memory = setup.memory;
  state->provider = setup.provider;
  state->readers = setup.readers;
  std::map<std::string, Handler> handlers = std::move(setup.handlers);
  // The closure shares ownership of the state, which therefore lives as long as the handler.
  // Exceptions other than Refusal pass on to the engine.
  handlers[kGenerate] = [state](const Command& c, std::string_view input) -> Outcome {
    try {
      return generate(*state, c, input);
    } catch (const Refusal& r) {
      return Outcome{r.state, r.code, {}};
    }
  };
  std::unique_ptr<Engine> e = Engine::NewEngine(setup.dir, setup.journalKey, setup.deviceKey, setup.source,
                                                setup.clock, std::move(handlers), true);
  // The handler and preflight dereference this pointer, so it must be set before the engine is
  // handed out.
  state->engine = e.get();
  if (p.proposeContext) {
    try {
      LocalPolicy policy = e->currentPolicy();
      // The engine holds the ledger's lock, so no other process saves the
      // stop file: a ".new" beside it is a save that was never acknowledged.
      discardUnfinishedWrite(setup.dir + "/" + kTextStopFile);
      state->stops = textStopRegistry::open(setup.dir, setup.journalKey, setup.deviceKey, policy, setup.readers,
                                            setup.stopFiles);
    } catch (...) {
      // Without its stop registry a cancellable engine must not be used, so it is closed before
      // the error goes on.
      e->Close();
      throw;
    }
    // The engine gets a bare pointer; the registry itself is owned by the state that the handler
    // and preflight hold.
    e->setTextStop(state->stops.get(), setup.memory);
  }
  e->setPreflight([state](const Verified& v, std::string_view) { textPreflight(*state, v); });
  return e;
}

std::unique_ptr<Engine> NewResourceTaskTextEngine(TaskTextEngineSetup setup, TaskResourceSource resources) {
  if (!resources) throw Rejected("resource_readiness_unavailable");
  // These copies are taken before the setup is moved away in the call below.
  MemoryStore* memory = setup.memory;
  TaskTextProvider provider = setup.provider;
  TaskReaders readers = setup.readers;
  std::unique_ptr<Engine> e = NewTaskTextEngine(std::move(setup));
  // A second state, used by this preflight alone; the generate handler keeps the first. It has no
  // stop registry because the preflight doesn't need one.
  auto state = std::make_shared<TextEngineState>();
  state->engine = e.get();
  state->memory = memory;
  state->provider = std::move(provider);
  state->readers = std::move(readers);
  state->resources = resources;
  e->setResourceSource(resources);
  // resourcePreflight begins with the text checks, so they still come first and a command that
  // fails them never reaches the resource inspection.
  e->setPreflight([state](const Verified& v, std::string_view payload) { resourcePreflight(*state, v, payload); });
  return e;
}

}  // namespace security
