// Test support: tiny speech models in the whisper.cpp model file format whose
// decoder ignores the audio and writes a chosen text, so tests and benchmarks
// can run the real engine and check exact output.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace speech {

// The bytes of a model file (state 64, one attention head and one layer per
// side, English-only vocabulary, 16-bit weights, about 7.5 MB) whose greedy
// decoder emits `script` one piece per token between the timestamps <|0.00|>
// and <|30.00|>: every 30-second window of audio yields one segment whose text
// is the pieces joined. An empty script yields no segment at all.
// Pieces must be distinct, non-empty and at most 26; a piece that the engine
// suppresses (such as "(" or " -") would not be emitted.
std::string TinyModel(const std::vector<std::string>& script);

// Writes `bytes` to `path`, replacing it; throws std::runtime_error on failure.
void WriteModelFile(const std::filesystem::path& path, const std::string& bytes);

}  // namespace speech
