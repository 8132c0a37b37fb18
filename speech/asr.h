// The C interface of libquorra.so: turns a recording into text with the
// whisper.cpp engine, one transcription at a time per process.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A zero-filled block of `size` bytes for samples or text, or null when `size`
// is not within 1 to 40000000 or memory runs out. Release it with vl_asr_free.
void* vl_asr_alloc(int32_t size);

// Releases a block from vl_asr_alloc; null is allowed.
void vl_asr_free(void* block);

// Asks the running transcription to stop; it then returns -4. Callable from
// any thread at any time; a cancel while nothing runs does not affect the next
// transcription.
void vl_asr_cancel(void);

// Transcribes `n_samples` mono 32-bit float samples at 16 kHz (1600 to 9600000)
// with the model file at `model_path` and copies the UTF-8 text with a
// terminating NUL into `out` (`out_capacity` bytes, at least 2).
// Returns the text's byte length, or:
//   -1 bad arguments
//   -2 another transcription is running in this process
//   -3 the model could not be loaded
//   -4 cancelled, or the 300-second deadline passed
//   -5 the engine reported a failure (also: no memory to join the text)
//   -6 the text and its NUL do not fit in `out_capacity` bytes
// `out` is written only when a length is returned.
int32_t vl_asr_transcribe(const char* model_path, const float* samples, int32_t n_samples,
                          char* out, int32_t out_capacity);

#ifdef __cplusplus
}
#endif
