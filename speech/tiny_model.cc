#include "speech/tiny_model.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>

namespace speech {
namespace {

// Shape of the model. The English-only vocabulary size fixes the special
// token ids below; one decoder layer avoids the engine's special handling of
// two-layer (distilled) models.
constexpr int32_t kVocab = 51864;
constexpr int32_t kAudioCtx = 1500;  // 30 s of audio at the engine's 20 ms resolution
constexpr int32_t kState = 64;
constexpr int32_t kHeads = 1;
constexpr int32_t kLayers = 1;
constexpr int32_t kTextCtx = 64;  // small: the engine sizes its buffers by it
constexpr int32_t kMels = 80;
constexpr int32_t kFtypeF16 = 1;
constexpr int32_t kFft = 201;
constexpr int32_t kHidden = 4 * kState;

constexpr uint32_t kMagic = 0x67676d6c;
constexpr int32_t kTypeF32 = 0;
constexpr int32_t kTypeF16 = 1;

constexpr int32_t kEndOfText = 50256;
constexpr int32_t kStartOfTranscript = 50257;
constexpr int32_t kFirstTimestamp = 50363;                // <|0.00|>
constexpr int32_t kLastTimestamp = kFirstTimestamp + 1500;  // <|30.00|>, the last id

// Every token the decoder sees or emits owns one dimension of the state; its
// embedding (which the engine also uses as the output projection) is
// kEmbed times that unit vector and every other token's embedding is zero.
// The MLP maps the dimension of a token to kJump times the dimension of its
// successor, so after the final layer norm the successor's logit is about
// 79 while every other logit stays near 0: greedy decoding is certain.
// Attention outputs are zeroed, so the audio and the position do not matter.
constexpr float kEmbed = 10.0f;
constexpr float kDetect = 1.0f;       // hidden unit d reads dimension d ...
constexpr float kThreshold = -4.0f;   // ... and fires only for the token of d
constexpr float kJump = 25.0f;        // hidden unit d writes the successor's dimension

constexpr int kFixedDims = 4;  // start of transcript, <|0.00|>, <|30.00|>, end of text
// The engine decodes at most kTextCtx / 2 - 4 tokens per window, two of which
// are the timestamps around the pieces.
constexpr size_t kMaxPieces = kTextCtx / 2 - 4 - 2;
static_assert(kMaxPieces + kFixedDims <= kState);

uint16_t Half(float value) {
  if (value == 0.0f) return 0;
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  const uint32_t sign = (bits >> 16) & 0x8000u;
  const int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127 + 15;
  const uint32_t mantissa = bits & 0x7fffffu;
  // Only values a half float holds exactly are used, so no rounding is needed.
  if (exponent <= 0 || exponent >= 31 || (mantissa & 0x1fffu) != 0) {
    throw std::invalid_argument("tiny model: weight not exact in 16 bits");
  }
  return static_cast<uint16_t>(sign | (static_cast<uint32_t>(exponent) << 10) | (mantissa >> 13));
}

class Writer {
 public:
  void Int(int32_t v) { Raw(&v, sizeof v); }
  void Uint(uint32_t v) { Raw(&v, sizeof v); }
  void ZeroFloats(size_t count) { bytes_.append(count * sizeof(float), '\0'); }
  void Bytes(const std::string& s) { bytes_.append(s); }

  // One tensor record: dimensions (innermost first), name, then the data in
  // the tensor's own type. Every weight here is sparse: `values` lists the
  // nonzero elements by flat index (innermost dimension fastest).
  using Sparse = std::vector<std::pair<size_t, float>>;
  void Tensor(const std::string& name, int32_t type, const std::vector<int32_t>& dims,
              const Sparse& values = {}) {
    size_t count = 1;
    for (int32_t d : dims) count *= static_cast<size_t>(d);
    Int(static_cast<int32_t>(dims.size()));
    Int(static_cast<int32_t>(name.size()));
    Int(type);
    for (int32_t d : dims) Int(d);
    Bytes(name);
    const size_t width = type == kTypeF16 ? sizeof(uint16_t) : sizeof(float);
    const size_t data = bytes_.size();
    bytes_.append(count * width, '\0');  // zero in both types
    for (const auto& [index, value] : values) {
      if (index >= count) throw std::logic_error("tiny model: index outside tensor " + name);
      char* at = bytes_.data() + data + index * width;
      if (type == kTypeF16) {
        const uint16_t h = Half(value);
        std::memcpy(at, &h, sizeof h);
      } else {
        std::memcpy(at, &value, sizeof value);
      }
    }
  }

  std::string Take() { return std::move(bytes_); }

 private:
  void Raw(const void* p, size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  std::string bytes_;
};

// The attention and norm tensors of one block, all zero: the block adds
// nothing through attention. `prefix` is e.g. "decoder.blocks.0.cross_attn".
void ZeroAttention(Writer& w, const std::string& prefix, const std::string& ln) {
  w.Tensor(ln + ".weight", kTypeF32, {kState});
  w.Tensor(ln + ".bias", kTypeF32, {kState});
  w.Tensor(prefix + ".query.weight", kTypeF16, {kState, kState});
  w.Tensor(prefix + ".query.bias", kTypeF32, {kState});
  w.Tensor(prefix + ".key.weight", kTypeF16, {kState, kState});
  w.Tensor(prefix + ".value.weight", kTypeF16, {kState, kState});
  w.Tensor(prefix + ".value.bias", kTypeF32, {kState});
  w.Tensor(prefix + ".out.weight", kTypeF16, {kState, kState});
  w.Tensor(prefix + ".out.bias", kTypeF32, {kState});
}

}  // namespace

std::string TinyModel(const std::vector<std::string>& script) {
  if (script.size() > kMaxPieces) throw std::invalid_argument("tiny model: too many pieces");
  std::set<std::string> distinct;
  for (const auto& piece : script) {
    if (piece.empty() || !distinct.insert(piece).second) {
      throw std::invalid_argument("tiny model: pieces must be distinct and non-empty");
    }
  }

  Writer w;
  w.Uint(kMagic);
  for (int32_t v : {kVocab, kAudioCtx, kState, kHeads, kLayers, kTextCtx, kState, kHeads, kLayers,
                    kMels, kFtypeF16}) {
    w.Int(v);
  }

  // Mel filters: all zero; the encoder ignores its input anyway.
  w.Int(kMels);
  w.Int(kFft);
  w.ZeroFloats(static_cast<size_t>(kMels) * kFft);

  // Vocabulary: the pieces take ids 0.., then " " unless a piece is " " (the
  // engine looks that token up). The engine names the remaining ids itself.
  std::vector<std::string> vocab = script;
  if (!distinct.count(" ")) vocab.push_back(" ");
  w.Int(static_cast<int32_t>(vocab.size()));
  for (const auto& token : vocab) {
    w.Uint(static_cast<uint32_t>(token.size()));
    w.Bytes(token);
  }

  // The chain of tokens: start of transcript -> <|0.00|> -> pieces... ->
  // <|30.00|> -> end of text; with no pieces <|0.00|> -> end of text.
  std::vector<int32_t> dimToken = {kStartOfTranscript, kFirstTimestamp, kLastTimestamp, kEndOfText};
  for (size_t i = 0; i < script.size(); ++i) dimToken.push_back(static_cast<int32_t>(i));
  std::vector<int> successor(dimToken.size(), -1);
  successor[0] = 1;
  std::vector<int> order = {1};
  for (size_t i = 0; i < script.size(); ++i) order.push_back(kFixedDims + static_cast<int>(i));
  if (!script.empty()) order.push_back(2);
  order.push_back(3);
  for (size_t i = 0; i + 1 < order.size(); ++i) successor[order[i]] = order[i + 1];

  // Encoder: zero everywhere, so its output is zero whatever the audio.
  w.Tensor("encoder.positional_embedding", kTypeF32, {kState, kAudioCtx});
  w.Tensor("encoder.conv1.weight", kTypeF16, {3, kMels, kState});
  w.Tensor("encoder.conv1.bias", kTypeF32, {1, kState});
  w.Tensor("encoder.conv2.weight", kTypeF16, {3, kState, kState});
  w.Tensor("encoder.conv2.bias", kTypeF32, {1, kState});
  w.Tensor("encoder.ln_post.weight", kTypeF32, {kState});
  w.Tensor("encoder.ln_post.bias", kTypeF32, {kState});
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string block = "encoder.blocks." + std::to_string(layer);
    w.Tensor(block + ".mlp_ln.weight", kTypeF32, {kState});
    w.Tensor(block + ".mlp_ln.bias", kTypeF32, {kState});
    w.Tensor(block + ".mlp.0.weight", kTypeF16, {kState, kHidden});
    w.Tensor(block + ".mlp.0.bias", kTypeF32, {kHidden});
    w.Tensor(block + ".mlp.2.weight", kTypeF16, {kHidden, kState});
    w.Tensor(block + ".mlp.2.bias", kTypeF32, {kState});
    ZeroAttention(w, block + ".attn", block + ".attn_ln");
  }

  // Decoder.
  Writer::Sparse ones;
  for (size_t i = 0; i < kState; ++i) ones.emplace_back(i, 1.0f);
  w.Tensor("decoder.positional_embedding", kTypeF32, {kState, kTextCtx});
  Writer::Sparse embedding;
  for (size_t d = 0; d < dimToken.size(); ++d) {
    embedding.emplace_back(static_cast<size_t>(dimToken[d]) * kState + d, kEmbed);
  }
  w.Tensor("decoder.token_embedding.weight", kTypeF16, {kState, kVocab}, embedding);
  w.Tensor("decoder.ln.weight", kTypeF32, {kState}, ones);
  w.Tensor("decoder.ln.bias", kTypeF32, {kState});
  for (int layer = 0; layer < kLayers; ++layer) {
    const std::string block = "decoder.blocks." + std::to_string(layer);
    ZeroAttention(w, block + ".attn", block + ".attn_ln");
    ZeroAttention(w, block + ".cross_attn", block + ".cross_attn_ln");

    Writer::Sparse up;      // [hidden][state]
    Writer::Sparse upBias;  // [hidden]
    Writer::Sparse down;    // [state][hidden]
    for (size_t d = 0; d < successor.size(); ++d) {
      if (successor[d] < 0) continue;
      up.emplace_back(d * kState + d, kDetect);
      upBias.emplace_back(d, kThreshold);
      down.emplace_back(static_cast<size_t>(successor[d]) * kHidden + d, kJump);
    }
    w.Tensor(block + ".mlp_ln.weight", kTypeF32, {kState}, ones);
    w.Tensor(block + ".mlp_ln.bias", kTypeF32, {kState});
    w.Tensor(block + ".mlp.0.weight", kTypeF16, {kState, kHidden}, up);
    w.Tensor(block + ".mlp.0.bias", kTypeF32, {kHidden}, upBias);
    w.Tensor(block + ".mlp.2.weight", kTypeF16, {kHidden, kState}, down);
    w.Tensor(block + ".mlp.2.bias", kTypeF32, {kState});
  }
  return w.Take();
}

void WriteModelFile(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) throw std::runtime_error("cannot write model file " + path.string());
}

}  // namespace speech
