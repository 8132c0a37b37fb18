// The engine steps of a transcription, gathered in one table. The exported
// vl_asr_transcribe runs them with the whisper.cpp functions; tests run the
// same code with single steps observed or failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "whisper.h"

namespace speech {

struct Engine {
  std::function<whisper_context_params()> contextDefaults;
  // Loads a model from the checked bytes of its file; the buffer outlives
  // the context.
  std::function<whisper_context*(void* buffer, size_t size, whisper_context_params params)> load;
  std::function<whisper_full_params(whisper_sampling_strategy strategy)> fullDefaults;
  std::function<int(whisper_context* ctx, whisper_full_params params, const float* samples,
                    int n_samples)>
      full;
  std::function<int(whisper_context* ctx)> segmentCount;
  std::function<const char*(whisper_context* ctx, int segment)> segmentText;
  std::function<void(whisper_context* ctx)> release;
  std::function<void(ggml_log_callback callback, void* user_data)> setLog;
};

// The whisper.cpp functions themselves.
const Engine& Whisper();

// The time a transcription may take, model loading and joining included.
inline constexpr std::chrono::seconds kTimeLimit{300};

// Sample count bounds (0.1 s to 600 s at 16 kHz) and the smallest output buffer.
inline constexpr int32_t kMinSamples = 1600;
inline constexpr int32_t kMaxSamples = 9600000;
inline constexpr int32_t kMinCapacity = 2;

// vl_asr_transcribe over `engine` with `limit` in place of the 300-second
// time limit; vl_asr_transcribe is Transcribe(Whisper(), kTimeLimit, ...).
int32_t Transcribe(const Engine& engine, std::chrono::nanoseconds limit, const char* model_path,
                   const float* samples, int32_t n_samples, char* out, int32_t out_capacity);

}  // namespace speech
