#include "security/semantic/session.h"

#include <poll.h>
#include <stdlib.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/runtime/child_process.h"
#include "security/runtime/local_probe.h"
#include "security/semantic/linked_context.h"

namespace security {
namespace {

constexpr size_t kFrameBuffer = 1048576;

using Clock = CallContext::Clock;

class WarmSession final : public LocalEmbeddingSession, public std::enable_shared_from_this<WarmSession> {
 public:
  WarmSession(LocalEmbeddingProcess config, const EmbeddingTiming& timing)
      : config_(std::move(config)),
        identity_(embeddingProcessIdentity(config_)),
        timing_(timing),
        life_(std::make_shared<LinkedContext>(std::initializer_list<const CallContext*>{})),
        run_(std::make_shared<LinkedContext>(std::initializer_list<const CallContext*>{&life_->context()})) {}

  ~WarmSession() override { Close(); }

  bool Matches(const LocalEmbeddingProcess& c) const override { return embeddingProcessIdentity(c) == identity_; }

  LocalEmbeddingBatch Encode(const std::optional<CallContext>& parent, const std::string& mode,
                             const std::vector<std::string>& texts) override {
    if (!parent) throw Rejected("embedding_session_context");
    std::shared_ptr<LinkedContext> run;
    {
      std::lock_guard control(control_);
      run = run_;
    }
    // Ends with the caller's context, the run, or the request's deadline.
    LinkedContext req({&*parent, &run->context()}, Clock::now() + timing_.call);
    struct CancelOnExit {
      LinkedContext& c;
      ~CancelOnExit() { c.cancel(); }
    } cancelOnExit{req};

    std::unique_lock lock(mu_, std::defer_lock);
    while (!lock.try_lock()) {
      if (req.ended()) throw Rejected("embedding_session_cancelled");
      pollfd fd{req.signal().fd(), POLLIN, 0};
      ::poll(&fd, 1, req.pollTimeout(timing_.lockPoll));
    }
    if (closed_ || life_->ended()) throw Rejected("embedding_session_closed");
    if (req.ended() || run->ended()) throw Rejected("embedding_session_cancelled");
    checkEmbeddingInput(mode, texts);

    auto manifest = verifyStopping(req);
    checkPinsStopping(manifest.get());
    startLocked(req, run);

    EmbeddingWorkerRequest request;
    request.version = 1;
    request.requestId = Hash(RandomBytes(32));
    request.packet.version = 1;
    request.packet.mode = mode;
    request.packet.texts = List<std::string>(texts);
    EmbeddingSessionFrame frame = exchange(req, Canonical(request) + "\n");

    const EmbeddingSessionResult* r = frame.result ? &*frame.result : nullptr;
    bool bound = frame.version == 1 && frame.requestId == request.requestId && frame.kind.empty() &&
                 frame.modelHash.empty() && !frame.executionAuthorized && r && r->version == 1 &&
                 r->manifestHash == config_.manifestHash && r->dimensions == config_.dimensions &&
                 CodeOf([&] { checkedEmbeddingBatch(embeddingBatch(*r), config_.modelHash, mode, texts); }).empty() &&
                 r->runtimeVersions.size() == manifest->versions.size();
    if (!bound) {
      stopLocked();
      throw Rejected("embedding_session_binding");
    }
    if (!sameRuntimeVersions(r->runtimeVersions, *manifest)) {
      stopLocked();
      throw Rejected("embedding_runtime_versions");
    }
    verifyStopping(req);
    checkPinsStopping(manifest.get());
    if (req.ended() || run->ended()) {
      stopLocked();
      throw Rejected("embedding_session_cancelled");
    }
    return embeddingBatch(*r);
  }

  std::shared_ptr<LocalEmbeddingEncoder> Encoder() override {
    struct SessionEncoder final : LocalEmbeddingEncoder {
      std::shared_ptr<WarmSession> session;
      LocalEmbeddingBatch encode(const std::string& mode, const std::vector<std::string>& texts) override {
        return session->Encode(CallContext{}, mode, texts);
      }
    };
    auto e = std::make_shared<SessionEncoder>();
    e->session = shared_from_this();
    return e;
  }

  void Suspend() override {
    std::lock_guard control(control_);
    run_->cancel();
    std::lock_guard lock(mu_);
    stopLocked();
  }

  void Resume(const std::optional<CallContext>& parent) override {
    std::lock_guard control(control_);
    if (!parent || parent->ended() || life_->ended()) throw Rejected("embedding_session_context");
    if (!run_->ended()) throw Rejected("embedding_session_already_active");
    std::lock_guard lock(mu_);
    run_ = std::make_shared<LinkedContext>(std::initializer_list<const CallContext*>{&*parent});
  }

  void Close() override {
    std::lock_guard control(control_);
    life_->cancel();
    run_->cancel();
    std::lock_guard lock(mu_);
    closed_ = true;
    stopLocked();
  }

 private:
  // Full runtime verification under the request; a failure stops the
  // worker unless the request itself has ended.
  std::shared_ptr<const EmbeddingRuntimeManifest> verifyStopping(const LinkedContext& req) {
    try {
      return verifyEmbeddingRuntime(req.context(), true, config_);
    } catch (...) {
      if (!req.ended()) stopLocked();
      throw;
    }
  }

  // Every pin, after a full verification that returned `manifest`: a pin
  // of a runtime file that walk has just hashed is not read a second time.
  void checkPinsStopping(const EmbeddingRuntimeManifest* manifest) {
    try {
      for (const auto& [path, pin] : config_.pins) {
        if (!manifest || !pinCheckedByWalk(config_, *manifest, path, pin)) localProbeFile(path, pin);
      }
    } catch (...) {
      stopLocked();
      throw;
    }
  }

  // Starts the worker when none runs and reads its ready frame. A worker
  // that has ended by itself is forgotten first.
  void startLocked(const LinkedContext& req, const std::shared_ptr<LinkedContext>& run) {
    if (cmd_ && !exited_) return;
    stopLocked();
    // The node's temporary directory as an absolute path: the worker runs
    // in another working directory and must be handed the directory made
    // here. One that cannot be found is a failure to make the directory.
    std::error_code tmpFault;
    std::filesystem::path tmp = std::filesystem::temp_directory_path(tmpFault);
    if (!tmpFault) tmp = std::filesystem::absolute(tmp, tmpFault);
    if (tmpFault) throw Rejected("embedding_session_unavailable");
    std::string dir = (tmp / "velmoren-embedding-XXXXXX").string();
    if (::mkdtemp(dir.data()) == nullptr) throw Rejected("embedding_session_unavailable");
    ChildRun worker;
    worker.executable = config_.executable;
    worker.args = encoderArguments(config_, true);
    worker.directory = config_.directory;
    worker.environment = encoderEnvironment(dir);
    worker.ownGroup = false;
    try {
      cmd_ = RunningChild::start(worker);
    } catch (const std::system_error&) {
      cmd_.reset();
    }
    if (!cmd_) {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
      throw Rejected("embedding_session_unavailable");
    }
    scratch_ = dir;
    exited_ = false;
    waiter_ = std::thread([this, child = cmd_.get(), run] { waitForExit(*child, *run); });

    EmbeddingSessionFrame ready = exchange(req, "");
    if (ready.version != 1 || ready.kind != "ready" || ready.modelHash != config_.modelHash ||
        !ready.requestId.empty() || ready.result || ready.executionAuthorized) {
      stopLocked();
      throw Rejected("embedding_session_ready");
    }
  }

  // The waiting task: kills the worker as soon as its run ends, then reaps it.
  void waitForExit(RunningChild& child, const LinkedContext& run) {
    bool killed = false;
    for (;;) {
      pollfd fds[2] = {{child.exitFd(), POLLIN, 0}, {run.signal().fd(), POLLIN, 0}};
      int n = ::poll(fds, killed ? 1 : 2, killed ? -1 : run.pollTimeout());
      if (n < 0 && errno != EINTR) {
        child.kill();
        break;
      }
      if (n > 0 && fds[0].revents) break;
      if (!killed && run.ended()) {
        child.kill();
        killed = true;
      }
    }
    child.wait();
    exited_ = true;
  }

  // Writes `input` (when there is one) and reads one frame line, until the
  // request ends. Any failure stops the worker.
  EmbeddingSessionFrame exchange(const LinkedContext& req, const std::string& input) {
    size_t written = 0;
    std::optional<Clock::time_point> closeBy;
    char buf[65536];
    for (;;) {
      if (written == input.size()) {
        if (size_t nl = pending_.find('\n'); nl != std::string::npos) {
          std::string line = pending_.substr(0, nl + 1);
          pending_.erase(0, nl + 1);
          EmbeddingSessionFrame frame;
          if (!CodeOf([&] { frame = decodeEmbeddingFrame(line); }).empty()) failed(req);
          return frame;
        }
        if (pending_.size() >= kFrameBuffer) failed(req);
      }
      if (req.ended()) {
        stopLocked();
        throw Rejected("embedding_session_cancelled");
      }
      Clock::time_point now = Clock::now();
      if (closeBy && now >= *closeBy) failed(req);

      pollfd fds[4];
      int n = 0, iOut = n++, iIn = -1, iExit = -1;
      fds[iOut] = {cmd_->output(), POLLIN, 0};
      fds[n] = {req.signal().fd(), POLLIN, 0};
      ++n;
      if (written < input.size()) fds[iIn = n++] = {cmd_->input(), POLLOUT, 0};
      if (!closeBy) fds[iExit = n++] = {cmd_->exitFd(), POLLIN, 0};
      int timeout = req.pollTimeout();
      if (closeBy) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*closeBy - now).count();
        timeout = timeout < 0 ? int(left) : std::min(timeout, int(left));
      }
      int ready = ::poll(fds, nfds_t(n), timeout);
      if (ready < 0 && errno != EINTR) failed(req);
      if (ready <= 0) continue;
      if (iIn >= 0 && fds[iIn].revents) {
        ssize_t w = cmd_->write(input.data() + written, input.size() - written);
        if (w > 0) written += size_t(w);
        if (w < 0 && errno != EAGAIN && errno != EINTR) failed(req);
      }
      if (fds[iOut].revents) {
        size_t room = std::min(sizeof buf, kFrameBuffer - pending_.size());
        ssize_t got = ::read(cmd_->output(), buf, room);
        if (got > 0) pending_.append(buf, size_t(got));
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) failed(req);
      }
      // Once the worker has ended, its output is waited for only so long.
      if (iExit >= 0 && fds[iExit].revents) closeBy = Clock::now() + timing_.pipeClose;
    }
  }

  [[noreturn]] void unavailable() {
    stopLocked();
    throw Rejected("embedding_session_unavailable");
  }

  // A worker that failed while its request was ending: the end decides the
  // code. A cancelled run may end its worker before the request's poll has
  // seen the cancellation, and the caller must see "cancelled" then too.
  [[noreturn]] void failed(const LinkedContext& req) {
    if (req.ended()) {
      stopLocked();
      throw Rejected("embedding_session_cancelled");
    }
    unavailable();
  }

  // Stops the worker, when one runs: closes its input, kills it, waits for
  // its exit and removes its private directory.
  void stopLocked() {
    if (!cmd_) return;
    cmd_->closeInput();
    cmd_->kill();
    if (waiter_.joinable()) waiter_.join();
    cmd_.reset();
    pending_.clear();
    std::error_code ignored;
    std::filesystem::remove_all(scratch_, ignored);
    scratch_.clear();
  }

  std::mutex control_;
  std::mutex mu_;
  const LocalEmbeddingProcess config_;
  const std::string identity_;
  const EmbeddingTiming timing_;
  std::shared_ptr<LinkedContext> life_;
  std::shared_ptr<LinkedContext> run_;
  bool closed_ = false;
  // The worker, under the request lock.
  std::string scratch_;
  std::unique_ptr<RunningChild> cmd_;
  std::string pending_;  // read from its output, not yet taken as a frame
  std::thread waiter_;
  std::atomic<bool> exited_{false};
};

}  // namespace

EmbeddingSessionFrame decodeEmbeddingFrame(std::string_view line) {
  EmbeddingSessionFrame f;
  strictJSONLimits(line, f, json::kDefaultMaxBytes, json::kDefaultMaxNodes);
  return f;
}

std::shared_ptr<LocalEmbeddingSession> OpenLocalEmbeddingSession(const LocalEmbeddingProcess& c,
                                                                 const EmbeddingTiming& timing) {
  NewLocalProcessEmbeddingEncoder(c, timing);
  auto manifest = verifyEmbeddingRuntime(CallContext{}, false, c);
  if (!manifest || manifest->workerProtocol != 1) throw Rejected("embedding_worker_protocol");
  return std::make_shared<WarmSession>(c, timing);
}

}  // namespace security
