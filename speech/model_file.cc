#include "speech/model_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "ggml.h"

namespace speech {
namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"
// The header's weight type carries a quantisation version in its thousands.
constexpr int32_t kVersionFactor = 1000;

// Reads the model's bytes front to back, never past their end.
class Cursor {
 public:
  explicit Cursor(std::string_view bytes) : bytes_(bytes) {}

  uint64_t left() const { return bytes_.size() - at_; }

  template <class T>
  bool read(T& value) {
    if (left() < sizeof value) return false;
    std::memcpy(&value, bytes_.data() + at_, sizeof value);
    at_ += sizeof value;
    return true;
  }

  bool skip(uint64_t n) {
    if (left() < n) return false;
    at_ += n;
    return true;
  }

 private:
  std::string_view bytes_;
  uint64_t at_ = 0;
};

bool within(int32_t v, int32_t lo, int32_t hi) { return v >= lo && v <= hi; }

// Block size and block bytes of an element type the engine can hold; empty
// for values outside the type table and for its retired entries.
struct Layout {
  uint64_t block;
  uint64_t bytes;
};
std::optional<Layout> typeLayout(int32_t type) {
  if (type < 0 || type >= GGML_TYPE_COUNT) return std::nullopt;
  const auto t = static_cast<ggml_type>(type);
  const int64_t block = ggml_blck_size(t);
  const size_t bytes = ggml_type_size(t);
  if (block <= 0 || bytes == 0) return std::nullopt;
  return Layout{static_cast<uint64_t>(block), bytes};
}

// The element type of the large weights for a header weight type (without
// its quantisation version); empty for a value the engine does not know.
std::optional<ggml_type> weightType(int32_t ftype) {
  switch (ftype) {
    case GGML_FTYPE_ALL_F32: return GGML_TYPE_F32;
    case GGML_FTYPE_MOSTLY_F16: return GGML_TYPE_F16;
    case GGML_FTYPE_MOSTLY_BF16: return GGML_TYPE_BF16;
    case GGML_FTYPE_MOSTLY_Q4_0: return GGML_TYPE_Q4_0;
    case GGML_FTYPE_MOSTLY_Q4_1: return GGML_TYPE_Q4_1;
    case GGML_FTYPE_MOSTLY_Q1_0: return GGML_TYPE_Q1_0;
    case GGML_FTYPE_MOSTLY_Q5_0: return GGML_TYPE_Q5_0;
    case GGML_FTYPE_MOSTLY_Q5_1: return GGML_TYPE_Q5_1;
    case GGML_FTYPE_MOSTLY_Q8_0: return GGML_TYPE_Q8_0;
    case GGML_FTYPE_MOSTLY_MXFP4: return GGML_TYPE_MXFP4;
    case GGML_FTYPE_MOSTLY_NVFP4: return GGML_TYPE_NVFP4;
    case GGML_FTYPE_MOSTLY_Q2_K: return GGML_TYPE_Q2_K;
    case GGML_FTYPE_MOSTLY_Q3_K: return GGML_TYPE_Q3_K;
    case GGML_FTYPE_MOSTLY_Q4_K: return GGML_TYPE_Q4_K;
    case GGML_FTYPE_MOSTLY_Q5_K: return GGML_TYPE_Q5_K;
    case GGML_FTYPE_MOSTLY_Q6_K: return GGML_TYPE_Q6_K;
    case GGML_FTYPE_MOSTLY_IQ2_XXS: return GGML_TYPE_IQ2_XXS;
    case GGML_FTYPE_MOSTLY_IQ2_XS: return GGML_TYPE_IQ2_XS;
    case GGML_FTYPE_MOSTLY_IQ3_XXS: return GGML_TYPE_IQ3_XXS;
    case GGML_FTYPE_MOSTLY_IQ1_S: return GGML_TYPE_IQ1_S;
    case GGML_FTYPE_MOSTLY_IQ1_M: return GGML_TYPE_IQ1_M;
    case GGML_FTYPE_MOSTLY_IQ4_NL: return GGML_TYPE_IQ4_NL;
    case GGML_FTYPE_MOSTLY_IQ4_XS: return GGML_TYPE_IQ4_XS;
    case GGML_FTYPE_MOSTLY_IQ3_S: return GGML_TYPE_IQ3_S;
    case GGML_FTYPE_MOSTLY_IQ2_S: return GGML_TYPE_IQ2_S;
    default: return std::nullopt;
  }
}

struct Header {
  int32_t vocab, audioContext, audioState, audioHeads, audioLayers;
  int32_t textContext, textState, textHeads, textLayers, mels, ftype;
};

// The header's hyperparameters, and the bytes of the weights that they make
// the engine allocate before it reads any tensor record; empty when a value
// is out of bounds.
std::optional<uint64_t> impliedWeightBytes(const Header& h) {
  if (!within(h.vocab, kMinVocab, kMaxVocab) || !within(h.audioContext, 1, kMaxAudioContext) ||
      !within(h.audioState, 1, kMaxState) || h.textState != h.audioState ||
      !within(h.audioHeads, 1, kMaxHeads) || !within(h.textHeads, 1, kMaxHeads) ||
      h.audioState % h.audioHeads != 0 || h.textState % h.textHeads != 0 ||
      !within(h.audioLayers, 1, kMaxLayers) || !within(h.textLayers, 1, kMaxLayers) ||
      !within(h.textContext, kMinTextContext, kMaxTextContext) || !within(h.mels, 1, kMaxMels) || h.ftype < 0) {
    return std::nullopt;
  }
  const auto wtype = weightType(h.ftype % kVersionFactor);
  if (!wtype) return std::nullopt;
  const auto w = typeLayout(*wtype);
  // Every large weight has rows of the state size or a multiple of it, and
  // the engine requires whole blocks per row.
  const auto state = static_cast<uint64_t>(h.audioState);
  if (!w || state % w->block != 0) return std::nullopt;
  auto weights = [&](uint64_t elements) { return elements / w->block * w->bytes; };
  // Positional embeddings (32-bit floats), the token embedding, and per layer
  // the attention and feed-forward matrices: 12 state x state matrices in an
  // encoder layer, 16 in a decoder layer (with its cross attention).
  const uint64_t positions = 4 * state * static_cast<uint64_t>(h.audioContext + h.textContext);
  const uint64_t tokens = weights(state * static_cast<uint64_t>(h.vocab));
  const uint64_t layers = (12 * static_cast<uint64_t>(h.audioLayers) + 16 * static_cast<uint64_t>(h.textLayers)) *
                          weights(state * state);
  return positions + tokens + layers;
}

// One tensor record: dimensions, name and data, all inside the file.
bool tensorRecord(Cursor& in) {
  int32_t dims, nameLength, type;
  if (!in.read(dims) || !in.read(nameLength) || !in.read(type)) return false;
  if (!within(dims, 1, 4) || !within(nameLength, 1, kMaxTensorName)) return false;
  const auto layout = typeLayout(type);
  if (!layout) return false;
  uint64_t elements = 1;
  for (int32_t i = 0; i < dims; ++i) {
    int32_t extent;
    if (!in.read(extent) || extent < 1) return false;
    elements *= static_cast<uint64_t>(extent);
    // The engine counts elements in a signed 32-bit integer.
    if (elements > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  }
  if (elements % layout->block != 0) return false;
  return in.skip(static_cast<uint64_t>(nameLength)) && in.skip(elements / layout->block * layout->bytes);
}

bool acceptable(Cursor& in, uint64_t fileSize) {
  uint32_t magic;
  if (!in.read(magic) || magic != kMagic) return false;
  Header h;
  for (int32_t* field : {&h.vocab, &h.audioContext, &h.audioState, &h.audioHeads, &h.audioLayers, &h.textContext,
                         &h.textState, &h.textHeads, &h.textLayers, &h.mels, &h.ftype}) {
    if (!in.read(*field)) return false;
  }
  const auto implied = impliedWeightBytes(h);
  if (!implied || *implied > fileSize) return false;

  // The mel filter bank: one row of spectrum bins per mel band.
  int32_t filterMels, filterBins;
  if (!in.read(filterMels) || !in.read(filterBins) || filterMels != h.mels || filterBins != kSpectrumBins) {
    return false;
  }
  if (!in.skip(static_cast<uint64_t>(filterMels) * static_cast<uint64_t>(filterBins) * sizeof(float))) return false;

  // The vocabulary: a count, then each token as a length and its bytes.
  int32_t tokens;
  if (!in.read(tokens) || !within(tokens, 0, h.vocab)) return false;
  for (int32_t i = 0; i < tokens; ++i) {
    uint32_t length;
    if (!in.read(length) || !in.skip(length)) return false;
  }

  // The tensor records, up to the end of the file.
  if (in.left() == 0) return false;
  while (in.left() > 0) {
    if (!tensorRecord(in)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ReadAcceptableModel(const std::string& path) {
  // Not blocking, so a named pipe is refused below instead of waited on.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  // Everything through this one descriptor, up to its end whatever the size
  // said: a file changed while it is read is checked as it was read.
  if (ok) bytes.reserve(static_cast<size_t>(st.st_size));
  char block[65536];
  while (ok) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  if (!ok || bytes.empty()) return std::nullopt;
  Cursor in(bytes);
  if (!acceptable(in, bytes.size())) return std::nullopt;
  return bytes;
}

}  // namespace speech
