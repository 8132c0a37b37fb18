/*
 * Turns one task context into one proposed text by running a child process between two workspace
 * version checks. The factory builds one const provider that both proposal callbacks share, and
 * its readiness probe also serves as the resource source. A generation encodes the context, runs
 * the child, looks for a stop, then for failure, and only then reads the reply; each step assumes
 * the earlier ones passed. Rejections before the child become ProviderRefused, while later ones
 * stay Rejected because the child may have acted.
 */
#include "security/runtime/local_provider.h"

#include <memory>
#include <system_error>
#include <vector>

#include "security/encoding.h"
#include "security/runtime/child_process.h"

namespace security {
namespace {

constexpr std::string_view kReadinessArg = "--readiness";
constexpr std::string_view kExpectedVersionArg = "--expected-workspace-version";

[[noreturn]] void configurationFault() { throw Rejected("local_provider_configuration"); }

class LocalTextProvider {
 public:
  LocalTextProvider(const LocalResourceProcess& config, const std::string& expected, const LocalProcessTiming& timing)
      : expected_(expected), timing_(timing) {
    if (!isHashID(expected) || !isHashID(config.profileHash)) configurationFault();
    // The probe keeps the configuration with its arguments as given, "--readiness" included; only
    // the copy in args_ loses it.
    probe_ = std::make_shared<const LocalReadinessProbe>(config, timing);
    int readiness = 0;
    for (const auto& a : config.args) {
      if (a == kReadinessArg) {
        // Counted and left out of args_, so {"-I", script, "--readiness", "--fixed"} runs as
        // {"-I", script, "--fixed", "--expected-workspace-version", expected}.
        ++readiness;
      } else if (a.starts_with(kExpectedVersionArg)) {
        // The prefix match also catches the "--expected-workspace-version=..." form, so the
        // configuration cannot add a second version beside the one appended below.
        configurationFault();
      } else {
        args_.push_back(a);
      }
    }
    if (readiness != 1) configurationFault();
    args_.emplace_back(kExpectedVersionArg);
    args_.push_back(expected);
    scope_.provider = config.provider;
    scope_.runtimeHash = config.runtimeHash;
    scope_.resources = List<std::string>(std::vector<std::string>{"workspace"});
  }

  const std::shared_ptr<const LocalReadinessProbe>& probe() const { return probe_; }
  const LocalResourceProcess& config() const { return probe_->config(); }

  std::string generate(const CancelContext* cancel, const TaskTextContext& context) const {
    // Refusals up to here come before any generation child: nothing ran.
    std::string encoded;
    try {
      checkWorkspace();
      // An empty code means the encoding did not throw. The limit is inclusive and counts encoded
      // bytes: 65536 pass, 65537 are refused.
      if (!CodeOf([&] { encoded = Canonical(context); }).empty() || !validUTF8(encoded) ||
          encoded.size() > kGenerationLimit) {
        throw Rejected("local_provider_context_limit");
      }
    } catch (const Rejected& r) {
      throw ProviderRefused(r.code());
    }
    // Stopped before the child is due: nothing runs.
    if (cancel) cancel->check();

    ChildRun run;
    run.executable = config().executable;
    run.args = args_;
    run.directory = config().directory;
    run.environment = providerEnvironment();
    run.input = std::move(encoded);
    run.outputLimit = kGenerationLimit;
    run.deadline = timing_.generation;
    run.stopGrace = timing_.stopGrace;
    run.cancel = cancel;
    ChildResult r;
    try {
      r = runChild(run);
    } catch (const std::system_error&) {
      // The node could not set the child up; it was not started, or was
      // killed and reaped before the error left the run.
      r = ChildResult{};
    }

    // Once stopped, only a stop acknowledgement counts, whatever the child
    // wrote before.
    if (cancel && cancel->cancelled()) {
      if (!r.started || stopAcknowledged(r.output, context)) throw Cancelled();
      throw Rejected("local_provider_stop_unconfirmed");
    }
    if (!r.started || !r.exitedZero || r.deadlineReached || r.killed || r.overflow) {
      throw Rejected("local_provider_failed_or_unknown");
    }
    std::string text = checkGenerationReply(r.output, context, config());
    // The text is held back until this second check passes. A rejection here stays a plain
    // Rejected, since the child has already run.
    checkWorkspace();
    return text;
  }

 private:
  // A missing "workspace" entry counts as a changed version. Refusals thrown by the probe itself
  // pass through.
  void checkWorkspace() const {
    std::map<std::string, std::string> versions = (*probe_)(Command{}, scope_);
    auto it = versions.find("workspace");
    if (it == versions.end() || it->second != expected_) throw Rejected("local_provider_version_changed");
  }

  std::string expected_;
  LocalProcessTiming timing_;
  std::shared_ptr<const LocalReadinessProbe> probe_;
  std::vector<std::string> args_;
  TaskFence scope_;  // version 0, the configured provider and runtime, ["workspace"]
};

}  // namespace

std::string checkGenerationReply(std::string_view output, const TaskTextContext& context,
                                 const LocalResourceProcess& config) {
  GenerationReply reply;
  if (!CodeOf([&] { Strict(output, reply); }).empty()) throw Rejected("local_provider_reply_binding");
  bool ok = reply.version == 1 && proposedTextOK(reply.text) && reply.inputHash == context.inputHash &&
            reply.fenceHash == context.fenceHash && reply.effectID == context.effectID &&
            reply.provider == config.provider && reply.profileHash == config.profileHash &&
            reply.contextHash == context.contextHash && !reply.executionAuthorized;
  if (!ok) throw Rejected("local_provider_reply_binding");
  return reply.text;
}

// Answers false for unreadable output instead of throwing, so that generate picks the refusal
// code.
bool stopAcknowledged(std::string_view output, const TaskTextContext& context) {
  StopAcknowledgement ack;
  if (!CodeOf([&] { Strict(output, ack); }).empty()) return false;
  return ack.version == 1 && ack.stopped && ack.inputHash == context.inputHash &&
         ack.fenceHash == context.fenceHash && ack.effectID == context.effectID &&
         ack.contextHash == context.contextHash;
}

LocalProcessTaskRuntime NewLocalProcessTaskRuntime(const LocalResourceProcess& config,
                                                   const std::string& expectedVersion,
                                                   const LocalProcessTiming& timing) {
  // Both callbacks hold a reference to the provider, which keeps it alive after this function
  // returns.
  auto p = std::make_shared<const LocalTextProvider>(config, expectedVersion, timing);
  LocalProcessTaskRuntime out;
  out.provider.provider = config.provider;
  out.provider.runtimeHash = config.runtimeHash;
  out.provider.proposeContext = [p](const CancelContext& cancel, const TaskTextContext& context) {
    return p->generate(&cancel, context);
  };
  out.provider.propose = [p](const TaskTextContext& context) { return p->generate(nullptr, context); };
  out.resources = resourceSource(p->probe());
  return out;
}

}  // namespace security
