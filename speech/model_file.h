// The check of a model file before the engine reads it. The engine trusts the
// counts and sizes in a model file: a crafted file can make it write past a
// stack array, allocate without bound or abort the process. This reader walks
// the same layout first and admits only files whose every count and size is
// one the engine handles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace speech {

// Bounds of the header's hyperparameters. The vocabulary sizes are those the
// engine's fixed special-token ids and its language table fit; the audio
// context is at most one 30-second window; the others leave ample room above
// the published model family.
inline constexpr int32_t kMinVocab = 51864;
inline constexpr int32_t kMaxVocab = 51866;
inline constexpr int32_t kMaxAudioContext = 1500;
inline constexpr int32_t kMaxState = 4096;
inline constexpr int32_t kMaxHeads = 256;
inline constexpr int32_t kMaxLayers = 128;
inline constexpr int32_t kMinTextContext = 16;
inline constexpr int32_t kMaxTextContext = 4096;
inline constexpr int32_t kMaxMels = 256;
// The engine's fixed spectrum size: 1 + 400 / 2 frequency bins.
inline constexpr int32_t kSpectrumBins = 201;
// Longest tensor name read; the engine's own names are far shorter.
inline constexpr int32_t kMaxTensorName = 256;

// Reads the model file at `path` once, through one descriptor, and returns
// its bytes when they can be handed to the engine: the magic;
// hyperparameters within the bounds above, with equal audio and text state,
// state divisible by both head counts and by the weight type's block, and a
// known weight type; the mel filter bank of n_mels x 201 values and the
// vocabulary inside the file; then one or more tensor records, each with 1 to
// 4 positive dimensions whose product fits 31 bits, a name of 1 to 256 bytes,
// a known element type and its data inside the file, and nothing after the
// last record. The weights that the header makes the engine allocate must
// also fit in the file, since a loadable file holds them all. The engine is
// given exactly these bytes, never the path, so a file replaced after the
// read cannot reach it unchecked. Nothing when the path is not a regular
// file, cannot be read or fails any of these.
std::optional<std::string> ReadAcceptableModel(const std::string& path);

}  // namespace speech
