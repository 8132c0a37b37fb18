#include "speech/asr.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "speech/asr_engine.h"
#include "speech/model_file.h"

namespace speech {
namespace {

constexpr int32_t kMaxBlock = 40000000;

constexpr int32_t kBadArguments = -1;
constexpr int32_t kBusy = -2;
constexpr int32_t kNoModel = -3;
constexpr int32_t kStopped = -4;
constexpr int32_t kEngineFailed = -5;
constexpr int32_t kTooSmall = -6;

// The only state between calls. `cancelled` and `deadline` are read without
// locks by the engine's worker threads; `gate` admits one transcription.
std::atomic<bool> cancelled{false};
std::atomic<int64_t> deadline{0};  // steady-clock nanoseconds
std::mutex gate;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// True once the running transcription was cancelled or ran out of time.
bool Stopped() { return cancelled.load() || Now() > deadline.load(); }

// The engine's log callback: the library never logs.
void quiet(ggml_log_level, const char*, void*) {}

// The engine's abort callback, asked between encoder passes and decoder steps.
bool aborting(void*) { return Stopped(); }

}  // namespace

const Engine& Whisper() {
  static const Engine engine{
      whisper_context_default_params,
      whisper_init_from_buffer_with_params,
      whisper_full_default_params,
      whisper_full,
      whisper_full_n_segments,
      whisper_full_get_segment_text,
      whisper_free,
      whisper_log_set,
  };
  return engine;
}

int32_t Transcribe(const Engine& engine, std::chrono::nanoseconds limit, const char* model_path,
                   const float* samples, int32_t n_samples, char* out, int32_t out_capacity) {
  if (model_path == nullptr || samples == nullptr || out == nullptr || n_samples < kMinSamples ||
      n_samples > kMaxSamples || out_capacity < kMinCapacity) {
    return kBadArguments;
  }
  std::unique_lock<std::mutex> admitted(gate, std::try_to_lock);
  if (!admitted.owns_lock()) return kBusy;

  cancelled.store(false);
  deadline.store(Now() + limit.count());

  // Nothing below may let an exception cross the C interface: every engine
  // step is guarded, and a throw counts as that step's failure.
  whisper_context* ctx = nullptr;
  std::optional<std::string> model;
  try {
    engine.setLog(quiet, nullptr);
    whisper_context_params contextParams = engine.contextDefaults();
    contextParams.use_gpu = false;
    // The engine trusts the file's counts and sizes; it sees only the bytes
    // whose header and tensor records passed our own reading, read once.
    model = ReadAcceptableModel(model_path);
    if (model) ctx = engine.load(model->data(), model->size(), contextParams);
  } catch (...) {
    ctx = nullptr;
  }
  if (ctx == nullptr) return kNoModel;

  int status = -1;
  std::string text;
  bool joined = false;
  try {
    whisper_full_params params = engine.fullDefaults(WHISPER_SAMPLING_GREEDY);
    params.n_threads = 4;
    params.language = "ru";
    params.detect_language = false;
    params.no_context = true;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.abort_callback = aborting;
    params.abort_callback_user_data = nullptr;
    status = engine.full(ctx, params, samples, n_samples);

    if (status == 0 && !Stopped()) {
      const int segments = engine.segmentCount(ctx);
      for (int i = 0; i < segments; ++i) {
        const char* segment = engine.segmentText(ctx, i);
        if (segment != nullptr) text += segment;
      }
      joined = true;
    }
  } catch (...) {
    // The engine threw, or memory ran out while joining: an engine failure,
    // since the caller can do nothing about either.
    joined = false;
    if (status == 0) status = -1;
  }
  try {
    engine.release(ctx);
  } catch (...) {
  }

  if (Stopped()) return kStopped;
  if (status != 0 || !joined) return kEngineFailed;
  if (text.size() >= static_cast<size_t>(out_capacity)) return kTooSmall;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  return static_cast<int32_t>(text.size());
}

}  // namespace speech

extern "C" {

void* vl_asr_alloc(int32_t size) {
  if (size < 1 || size > speech::kMaxBlock) return nullptr;
  return std::calloc(static_cast<size_t>(size), 1);
}

void vl_asr_free(void* block) { std::free(block); }

void vl_asr_cancel(void) { speech::cancelled.store(true); }

int32_t vl_asr_transcribe(const char* model_path, const float* samples, int32_t n_samples,
                          char* out, int32_t out_capacity) {
  return speech::Transcribe(speech::Whisper(), speech::kTimeLimit, model_path, samples, n_samples,
                            out, out_capacity);
}

}  // extern "C"
