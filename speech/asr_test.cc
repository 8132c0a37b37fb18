#include "speech/asr.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "speech/asr_engine.h"
#include "speech/model_file.h"
#include "speech/tiny_model.h"

// whisper.cpp leaks the tensors it had allocated when it gives up on a model
// file part way through (its failed-load path deletes the context without
// freeing them). That is the engine's defect, not this library's; only that
// path is exempt from the leak check.
extern "C" const char* __lsan_default_suppressions() { return "leak:whisper_model_load\n"; }

namespace speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 16000;
constexpr char kSentinel = '#';

const std::vector<std::string> kGreeting = {"Hello", ",", " world", "!"};
const std::string kGreetingText = "Hello, world!";
const std::vector<std::string> kCyrillic = {"Привет", ", ", "мир", " 🌍"};
const std::string kCyrillicText = "Привет, мир 🌍";

// Deterministic noise: the tiny models ignore the audio, so noise serves as
// well as speech and keeps the engine's input realistic.
std::vector<float> Noise(size_t count) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> amplitude(-0.5f, 0.5f);
  std::vector<float> samples(count);
  for (float& s : samples) s = amplitude(rng);
  return samples;
}

std::vector<float> Seconds(int seconds) { return Noise(static_cast<size_t>(seconds) * kRate); }

// The NUL-terminated text in `out`, never reading past its end.
std::string Text(const std::vector<char>& out) {
  return std::string(out.data(), strnlen(out.data(), out.size()));
}

bool Untouched(const std::vector<char>& out) {
  return std::all_of(out.begin(), out.end(), [](char c) { return c == kSentinel; });
}

// The model files of the tests, each written when first used.
class SpeechTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "speech_asr_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = new fs::path(pattern);
  }

  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }

  // The path of model `name`; "missing" is never written.
  static std::string Path(const std::string& name) {
    const fs::path path = *dir_ / (name + ".bin");
    if (name != "missing" && !fs::exists(path)) WriteModelFile(path, Contents(name));
    return path.string();
  }

  static std::string Contents(const std::string& name) {
    if (name == "greeting") return TinyModel(kGreeting);
    if (name == "cyrillic") return TinyModel(kCyrillic);
    if (name == "silence") return TinyModel({});
    std::string bytes = TinyModel(kGreeting);
    if (name == "bad-magic") {
      bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
    } else if (name == "truncated") {
      bytes.resize(bytes.size() / 2);
    } else if (name == "unknown-tensor") {
      const std::string tensor = "encoder.positional_embedding";
      const size_t at = bytes.find(tensor);
      if (at == std::string::npos) throw std::logic_error("tensor name not found");
      bytes[at + tensor.size() - 1] = 'X';
    } else if (name == "text") {
      bytes = "this is a text file, not a model\n";
    } else {
      throw std::logic_error("no such test model: " + name);
    }
    return bytes;
  }

  // A call that returns -3 at once when no transcription runs and -2 while one
  // does; used to check that the gate is free again.
  static int32_t Probe() {
    static const std::vector<float> samples = Noise(kMinSamples);
    char out[8];
    return vl_asr_transcribe(Path("missing").c_str(), samples.data(), kMinSamples, out,
                             sizeof out);
  }

  static fs::path* dir_;
};

fs::path* SpeechTest::dir_ = nullptr;

TEST(SpeechAlloc, SizeBoundsAndZeroFill) {
  struct Case {
    int32_t size;
    bool granted;
  };
  const Case cases[] = {
      {std::numeric_limits<int32_t>::min(), false},
      {-1, false},
      {0, false},
      {1, true},
      {4096, true},
      {40000000, true},
      {40000001, false},
      {std::numeric_limits<int32_t>::max(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    auto* block = static_cast<unsigned char*>(vl_asr_alloc(c.size));
    if (!c.granted) {
      EXPECT_EQ(block, nullptr);
      continue;
    }
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(std::all_of(block, block + c.size, [](unsigned char b) { return b == 0; }));
    block[c.size - 1] = 0xff;  // the whole block is writable
    vl_asr_free(block);
  }
  vl_asr_free(nullptr);
}

TEST_F(SpeechTest, ArgumentBounds) {
  const std::vector<float> samples(kMaxSamples + 1, 0.0f);
  const std::string missing = Path("missing");
  struct Case {
    const char* name;
    const char* model;
    bool samples;
    int32_t count;
    bool out;
    int32_t capacity;
    int32_t result;  // -3 means the arguments passed and the (missing) model was looked for
  };
  const Case cases[] = {
      {"null model path", nullptr, true, kMinSamples, true, 16, -1},
      {"null samples", missing.c_str(), false, kMinSamples, true, 16, -1},
      {"null out", missing.c_str(), true, kMinSamples, false, 16, -1},
      {"negative count", missing.c_str(), true, -1600, true, 16, -1},
      {"no samples", missing.c_str(), true, 0, true, 16, -1},
      {"1599 samples", missing.c_str(), true, 1599, true, 16, -1},
      {"1600 samples", missing.c_str(), true, 1600, true, 16, -3},
      {"9600000 samples", missing.c_str(), true, 9600000, true, 16, -3},
      {"9600001 samples", missing.c_str(), true, 9600001, true, 16, -1},
      {"capacity 1", missing.c_str(), true, kMinSamples, true, 1, -1},
      {"capacity 0", missing.c_str(), true, kMinSamples, true, 0, -1},
      {"negative capacity", missing.c_str(), true, kMinSamples, true, -16, -1},
      {"capacity 2", missing.c_str(), true, kMinSamples, true, 2, -3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<char> out(16, kSentinel);
    EXPECT_EQ(vl_asr_transcribe(c.model, c.samples ? samples.data() : nullptr, c.count,
                                c.out ? out.data() : nullptr, c.capacity),
              c.result);
    EXPECT_TRUE(Untouched(out));
  }
}

TEST_F(SpeechTest, TranscribesTheModelsText) {
  struct Case {
    const char* model;
    size_t samples;
    std::string text;
  };
  const Case cases[] = {
      {"greeting", 10 * kRate, kGreetingText},
      {"cyrillic", 10 * kRate, kCyrillicText},
      // Each 30-second window yields one segment; segments join without separator.
      {"greeting", 45 * kRate, kGreetingText + kGreetingText},
      // No segment at all: an empty, terminated text.
      {"silence", 10 * kRate, ""},
      // 0.1 s is accepted but too short for the engine to produce a segment.
      {"greeting", kMinSamples, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.samples));
    const std::vector<float> samples = Noise(c.samples);
    std::vector<char> out(256, kSentinel);
    ASSERT_EQ(vl_asr_transcribe(Path(c.model).c_str(), samples.data(),
                                static_cast<int32_t>(samples.size()), out.data(),
                                static_cast<int32_t>(out.size())),
              static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(Text(out), c.text);
    EXPECT_EQ(out[c.text.size()], '\0');
    EXPECT_EQ(out[c.text.size() + 1], kSentinel);  // nothing written past the NUL
  }
  EXPECT_EQ(Probe(), -3);
}

TEST_F(SpeechTest, TextMustFitWithItsNul) {
  const std::vector<float> samples = Seconds(10);
  struct Case {
    const char* model;
    std::string text;
    int32_t capacity;
    int32_t result;
  };
  const auto size = [](const std::string& s) { return static_cast<int32_t>(s.size()); };
  const Case cases[] = {
      {"greeting", kGreetingText, size(kGreetingText) + 1, size(kGreetingText)},
      {"greeting", kGreetingText, size(kGreetingText), -6},
      {"cyrillic", kCyrillicText, size(kCyrillicText) + 1, size(kCyrillicText)},
      {"cyrillic", kCyrillicText, size(kCyrillicText), -6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " capacity " + std::to_string(c.capacity));
    // The buffer is larger than the capacity given, to see that nothing is
    // written beyond it.
    std::vector<char> out(static_cast<size_t>(c.capacity) + 8, kSentinel);
    ASSERT_EQ(vl_asr_transcribe(Path(c.model).c_str(), samples.data(),
                                static_cast<int32_t>(samples.size()), out.data(), c.capacity),
              c.result);
    if (c.result < 0) {
      EXPECT_TRUE(Untouched(out));
    } else {
      EXPECT_EQ(Text(out), c.text);
      EXPECT_TRUE(std::all_of(out.begin() + c.capacity, out.end(),
                              [](char ch) { return ch == kSentinel; }));
    }
  }
  EXPECT_EQ(Probe(), -3);
}

TEST_F(SpeechTest, UnloadableModels) {
  const std::vector<float> samples = Seconds(1);
  for (const char* name : {"missing", "bad-magic", "truncated", "unknown-tensor", "text"}) {
    SCOPED_TRACE(name);
    std::vector<char> out(64, kSentinel);
    EXPECT_EQ(vl_asr_transcribe(Path(name).c_str(), samples.data(),
                                static_cast<int32_t>(samples.size()), out.data(),
                                static_cast<int32_t>(out.size())),
              -3);
    EXPECT_TRUE(Untouched(out));
    EXPECT_EQ(Probe(), -3);  // the gate was released
  }
}

// Copies of the generated model with one count or size changed, each of which
// the engine would act on unchecked: writing past a stack array, aborting,
// allocating without bound, or loading a model with no weights at all.
class CraftedModel {
 public:
  CraftedModel() : bytes_(TinyModel(kGreeting)) {
    const std::string first = "encoder.positional_embedding";  // two dimensions
    const size_t name = bytes_.find(first);
    if (name == std::string::npos) throw std::logic_error("first tensor not found");
    firstRecord_ = name - 2 * 4 - 3 * 4;
  }
  // The 32-bit value at `offset`.
  CraftedModel& Put(size_t offset, int32_t value) {
    std::memcpy(bytes_.data() + offset, &value, sizeof value);
    return *this;
  }
  // Header field `index` (0 = vocabulary size ... 10 = weight type).
  CraftedModel& Header(int index, int32_t value) { return Put(4 + 4 * static_cast<size_t>(index), value); }
  // Field `index` of the first tensor record (0 = dimension count, 1 = name
  // length, 2 = element type, 3.. = dimensions).
  CraftedModel& FirstTensor(int index, int32_t value) {
    return Put(firstRecord_ + 4 * static_cast<size_t>(index), value);
  }
  CraftedModel& CutAtFirstTensor() {
    bytes_.resize(firstRecord_);
    return *this;
  }
  CraftedModel& Append(const std::string& more) {
    bytes_ += more;
    return *this;
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
  size_t firstRecord_;
};

TEST_F(SpeechTest, CraftedModelsAreRefusedBeforeTheEngine) {
  constexpr size_t kFilterHeader = 4 + 11 * 4;  // mel band count, then bin count
  struct Case {
    const char* name;
    CraftedModel model;
  };
  const Case cases[] = {
      {"negative tensor type", CraftedModel().FirstTensor(2, -1)},
      {"tensor type 99", CraftedModel().FirstTensor(2, 99)},
      {"retired tensor type", CraftedModel().FirstTensor(2, 4)},
      {"1000 dimensions", CraftedModel().FirstTensor(0, 1000)},
      {"no dimensions", CraftedModel().FirstTensor(0, 0)},
      {"negative dimension", CraftedModel().FirstTensor(3, -64)},
      {"zero dimension", CraftedModel().FirstTensor(4, 0)},
      {"dimensions past 31 bits", CraftedModel().FirstTensor(3, 65536).FirstTensor(4, 65536)},
      {"negative name length", CraftedModel().FirstTensor(1, -1)},
      {"empty name", CraftedModel().FirstTensor(1, 0)},
      {"tensor data past the end", CraftedModel().FirstTensor(4, 1 << 20)},
      {"zero state size", CraftedModel().Header(2, 0).Header(6, 0)},
      {"negative state size", CraftedModel().Header(2, -64).Header(6, -64)},
      {"audio and text state differ", CraftedModel().Header(6, 32)},
      {"state not divisible by the heads", CraftedModel().Header(3, 3)},
      {"zero heads", CraftedModel().Header(7, 0)},
      {"zero layers", CraftedModel().Header(4, 0)},
      {"negative audio context", CraftedModel().Header(1, -1)},
      {"audio context over one window", CraftedModel().Header(1, 3000)},
      {"vocabulary the special tokens do not fit", CraftedModel().Header(0, 50000)},
      {"vocabulary with more languages than known", CraftedModel().Header(0, 51867)},
      {"unknown weight type 99", CraftedModel().Header(10, 99)},
      {"retired weight type", CraftedModel().Header(10, 4)},
      {"negative weight type", CraftedModel().Header(10, -1)},
      {"weights the file cannot hold", CraftedModel().Header(4, 128).Header(8, 128)},
      {"mel bands differ from the filter bank", CraftedModel().Put(kFilterHeader, 81)},
      {"filter bank of another spectrum size", CraftedModel().Put(kFilterHeader + 4, 202)},
      {"vocabulary count beyond the vocabulary", CraftedModel().Put(kFilterHeader + 8 + 80 * 201 * 4, 60000)},
      {"no tensor records", CraftedModel().CutAtFirstTensor()},
      {"bytes after the last record", CraftedModel().Append("\x01\x00\x00")},
  };
  const std::vector<float> samples = Seconds(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = *dir_ / "crafted.bin";
    WriteModelFile(path, c.model.bytes());
    EXPECT_FALSE(ReadAcceptableModel(path.string()).has_value());
    std::vector<char> out(64, kSentinel);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int32_t result = vl_asr_transcribe(path.c_str(), samples.data(), static_cast<int32_t>(samples.size()),
                                             out.data(), static_cast<int32_t>(out.size()));
    const std::string printed = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, -3);
    EXPECT_TRUE(Untouched(out));
    EXPECT_EQ(printed, "");
  }
  // The unchanged copy passes, and so does every generated model.
  EXPECT_TRUE(ReadAcceptableModel(Path("greeting")).has_value());
  EXPECT_TRUE(ReadAcceptableModel(Path("silence")).has_value());
  EXPECT_TRUE(ReadAcceptableModel(Path("cyrillic")).has_value());
  const fs::path same = *dir_ / "crafted.bin";
  WriteModelFile(same, CraftedModel().bytes());
  EXPECT_TRUE(ReadAcceptableModel(same.string()).has_value());
  // Only regular files are read.
  EXPECT_FALSE(ReadAcceptableModel(dir_->string()).has_value());
  const fs::path pipe = *dir_ / "pipe.bin";
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_FALSE(ReadAcceptableModel(pipe.string()).has_value());
  EXPECT_FALSE(ReadAcceptableModel("/dev/zero").has_value());
}

// A model replaced by a crafted file after it was checked: the engine loads
// the bytes that were checked, never the file that now stands at the path.
TEST_F(SpeechTest, ModelSwappedAfterTheCheckIsNotLoaded) {
  const fs::path path = *dir_ / "swapped.bin";
  const fs::path crafted = *dir_ / "swapped-crafted.bin";
  // A dimension count that would make the engine write past a stack array.
  WriteModelFile(crafted, CraftedModel().FirstTensor(0, 1000).bytes());
  WriteModelFile(path, TinyModel(kGreeting));
  Engine engine = Whisper();
  engine.load = [&](void* buffer, size_t size, whisper_context_params params) {
    fs::rename(crafted, path);
    return Whisper().load(buffer, size, params);
  };
  const std::vector<float> samples = Seconds(2);
  std::vector<char> out(64, kSentinel);
  EXPECT_EQ(Transcribe(engine, kTimeLimit, path.c_str(), samples.data(), static_cast<int32_t>(samples.size()),
                       out.data(), static_cast<int32_t>(out.size())),
            static_cast<int32_t>(kGreetingText.size()));
  EXPECT_EQ(Text(out), kGreetingText);
  // The crafted file now at the path is refused.
  EXPECT_EQ(Transcribe(Whisper(), kTimeLimit, path.c_str(), samples.data(), static_cast<int32_t>(samples.size()),
                       out.data(), static_cast<int32_t>(out.size())),
            -3);
}

TEST_F(SpeechTest, SecondCallIsRefusedWhileOneRuns) {
  const std::vector<float> samples = Seconds(10);
  const std::string model = Path("greeting");

  // The first call holds the gate inside the engine step until the checks
  // below are done, then runs the real engine.
  std::promise<void> entered;
  std::promise<void> proceed;
  std::shared_future<void> go = proceed.get_future().share();
  Engine engine = Whisper();
  engine.full = [&entered, go](whisper_context* ctx, whisper_full_params params, const float* s,
                               int n) {
    entered.set_value();
    go.wait();
    return Whisper().full(ctx, params, s, n);
  };
  std::vector<char> out(64, kSentinel);
  auto run = std::async(std::launch::async, [&] {
    return Transcribe(engine, kTimeLimit, model.c_str(), samples.data(),
                      static_cast<int32_t>(samples.size()), out.data(),
                      static_cast<int32_t>(out.size()));
  });
  entered.get_future().wait();

  // A full, valid call is refused at once without waiting; bad arguments are
  // still reported as such; a cancel-free refusal leaves the running call alone.
  std::vector<char> second(64, kSentinel);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(vl_asr_transcribe(model.c_str(), samples.data(), static_cast<int32_t>(samples.size()),
                              second.data(), static_cast<int32_t>(second.size())),
            -2);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 100ms);
  EXPECT_EQ(vl_asr_transcribe(model.c_str(), samples.data(), 1599, second.data(),
                              static_cast<int32_t>(second.size())),
            -1);
  EXPECT_TRUE(Untouched(second));
  proceed.set_value();

  EXPECT_EQ(run.get(), static_cast<int32_t>(kGreetingText.size()));
  EXPECT_EQ(Text(out), kGreetingText);
  EXPECT_EQ(Probe(), -3);
}

TEST_F(SpeechTest, CancelWhileIdleDoesNotReachTheNextCall) {
  vl_asr_cancel();
  const std::vector<float> samples = Seconds(5);
  std::vector<char> out(64, kSentinel);
  EXPECT_EQ(vl_asr_transcribe(Path("greeting").c_str(), samples.data(),
                              static_cast<int32_t>(samples.size()), out.data(),
                              static_cast<int32_t>(out.size())),
            static_cast<int32_t>(kGreetingText.size()));
  EXPECT_EQ(Text(out), kGreetingText);
}

// Wraps the engine's abort callback to count how often the engine asks, and to
// run `before` ahead of each answer.
struct AbortWatch {
  ggml_abort_callback inner = nullptr;
  void* innerData = nullptr;
  std::atomic<int> asked{0};
  std::atomic<int> answeredTrue{0};
  std::function<void()> before;

  static bool Ask(void* self) {
    auto* w = static_cast<AbortWatch*>(self);
    w->asked++;
    if (w->before) w->before();
    const bool stop = w->inner(w->innerData);
    if (stop) w->answeredTrue++;
    return stop;
  }

  // An engine whose full transcription runs the real one with the watch in
  // place; the engine's own status is stored in `status`.
  Engine Watching(int* status) {
    Engine engine = Whisper();
    engine.full = [this, status](whisper_context* ctx, whisper_full_params params,
                                 const float* samples, int n) {
      inner = params.abort_callback;
      innerData = params.abort_callback_user_data;
      params.abort_callback = &AbortWatch::Ask;
      params.abort_callback_user_data = this;
      *status = Whisper().full(ctx, params, samples, n);
      return *status;
    };
    return engine;
  }
};

TEST_F(SpeechTest, CancelFromAnotherThread) {
  // 600 s of audio: twenty windows, far longer than it takes to cancel.
  const std::vector<float> samples = Noise(kMaxSamples);
  const std::string model = Path("greeting");
  AbortWatch watch;
  int status = -100;
  Engine engine = watch.Watching(&status);
  std::promise<void> loading;
  engine.load = [&loading](void* buffer, size_t size, whisper_context_params params) {
    loading.set_value();
    return Whisper().load(buffer, size, params);
  };
  std::vector<char> out(1024, kSentinel);
  auto run = std::async(std::launch::async, [&] {
    return Transcribe(engine, kTimeLimit, model.c_str(), samples.data(),
                      static_cast<int32_t>(samples.size()), out.data(),
                      static_cast<int32_t>(out.size()));
  });
  loading.get_future().wait();
  vl_asr_cancel();
  EXPECT_EQ(run.get(), -4);
  EXPECT_NE(status, 0);  // the engine itself was stopped
  EXPECT_EQ(watch.answeredTrue.load(), 1);
  EXPECT_TRUE(Untouched(out));
  EXPECT_EQ(Probe(), -3);
}

TEST_F(SpeechTest, CancelStopsTheEngineAtItsNextCheck) {
  const std::vector<float> samples = Seconds(45);  // two windows
  const std::string model = Path("greeting");
  // A cancel arriving before the first check stops the engine right there.
  AbortWatch cancelled;
  cancelled.before = [] { vl_asr_cancel(); };
  int status = -100;
  std::vector<char> stopped(256, kSentinel);
  EXPECT_EQ(Transcribe(cancelled.Watching(&status), kTimeLimit, model.c_str(), samples.data(),
                       static_cast<int32_t>(samples.size()), stopped.data(),
                       static_cast<int32_t>(stopped.size())),
            -4);
  EXPECT_NE(status, 0);
  EXPECT_EQ(cancelled.asked.load(), 1);
  EXPECT_EQ(cancelled.answeredTrue.load(), 1);
  EXPECT_TRUE(Untouched(stopped));
  EXPECT_EQ(Probe(), -3);
}

TEST_F(SpeechTest, DeadlineStopsTheEngine) {
  const std::vector<float> samples = Seconds(10);
  const std::string model = Path("greeting");
  struct Case {
    std::chrono::nanoseconds limit;
    int32_t result;
  };
  const Case cases[] = {
      {0ns, -4},  // passed as soon as any time has gone by
      {1ms, -4},  // passes while the model loads
      {1h, static_cast<int32_t>(kGreetingText.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.count());
    AbortWatch watch;
    int status = -100;
    std::vector<char> out(64, kSentinel);
    EXPECT_EQ(Transcribe(watch.Watching(&status), c.limit, model.c_str(), samples.data(),
                         static_cast<int32_t>(samples.size()), out.data(),
                         static_cast<int32_t>(out.size())),
              c.result);
    if (c.result == -4) {
      // The engine was stopped by its first check, not merely overruled after.
      EXPECT_EQ(watch.asked.load(), 1);
      EXPECT_EQ(watch.answeredTrue.load(), 1);
      EXPECT_TRUE(Untouched(out));
    } else {
      // Without a cancel the engine asks many times and always hears "go on".
      EXPECT_GT(watch.asked.load(), 3);
      EXPECT_EQ(watch.answeredTrue.load(), 0);
      EXPECT_EQ(Text(out), kGreetingText);
    }
  }
}

// Counts loads and releases so every path can be checked to free the model.
struct Counted {
  int loads = 0;
  int releases = 0;
  Engine engine = Whisper();

  Counted() {
    engine.load = [this](void* buffer, size_t size, whisper_context_params params) {
      whisper_context* ctx = Whisper().load(buffer, size, params);
      if (ctx != nullptr) ++loads;
      return ctx;
    };
    engine.release = [this](whisper_context* ctx) {
      ++releases;
      Whisper().release(ctx);
    };
  }
};

// The file at the path is swapped between a good and a crafted model as fast
// as renames go while models load: each call loads the good model or refuses
// with -3, and the process survives. The engine's decoding step is left out
// (it answers no segment), so many loads fit in the race.
TEST_F(SpeechTest, SwapRaceEitherLoadsOrRefuses) {
  const fs::path path = *dir_ / "raced.bin";
  const fs::path good = *dir_ / "raced-good.bin";
  const fs::path crafted = *dir_ / "raced-crafted.bin";
  const std::string goodBytes = TinyModel(kGreeting);
  const std::string craftedBytes = CraftedModel().FirstTensor(0, 1000).bytes();
  WriteModelFile(path, goodBytes);
  Counted counted;
  counted.engine.full = [](whisper_context*, whisper_full_params, const float*, int) { return 0; };
  counted.engine.segmentCount = [](whisper_context*) { return 0; };
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (bool toCrafted = true; !done.load(); toCrafted = !toCrafted) {
      const fs::path& next = toCrafted ? crafted : good;
      WriteModelFile(next, toCrafted ? craftedBytes : goodBytes);
      fs::rename(next, path);
    }
  });
  const std::vector<float> samples = Noise(kMinSamples);
  int loaded = 0, refused = 0;
  const auto until = std::chrono::steady_clock::now() + 3s;
  for (int i = 0; i < 400 && (i < 10 || std::chrono::steady_clock::now() < until); ++i) {
    std::vector<char> out(8, kSentinel);
    const int32_t result = Transcribe(counted.engine, kTimeLimit, path.c_str(), samples.data(), kMinSamples,
                                      out.data(), static_cast<int32_t>(out.size()));
    if (result == -3) {
      ++refused;
      EXPECT_TRUE(Untouched(out));
    } else {
      ++loaded;
      EXPECT_EQ(result, 0);
      EXPECT_EQ(out[0], '\0');
    }
  }
  done.store(true);
  swapper.join();
  std::cout << "loaded " << loaded << ", refused " << refused << "\n";
  EXPECT_EQ(counted.loads, loaded);
  EXPECT_EQ(counted.releases, loaded);
}

TEST_F(SpeechTest, CancelAfterTheEngineFinishedStillWins) {
  const std::vector<float> samples = Seconds(10);
  const std::string model = Path("greeting");
  enum Moment { kAfterFull, kWhileReleasing };
  for (Moment moment : {kAfterFull, kWhileReleasing}) {
    SCOPED_TRACE(moment);
    Counted counted;
    Engine& engine = counted.engine;
    int status = -100;
    engine.full = [&](whisper_context* ctx, whisper_full_params params, const float* s, int n) {
      status = Whisper().full(ctx, params, s, n);
      if (moment == kAfterFull) vl_asr_cancel();
      return status;
    };
    engine.release = [&](whisper_context* ctx) {
      ++counted.releases;
      if (moment == kWhileReleasing) vl_asr_cancel();
      Whisper().release(ctx);
    };
    std::vector<char> out(64, kSentinel);
    EXPECT_EQ(Transcribe(engine, kTimeLimit, model.c_str(), samples.data(),
                         static_cast<int32_t>(samples.size()), out.data(),
                         static_cast<int32_t>(out.size())),
              -4);
    EXPECT_EQ(status, 0);  // the engine itself had succeeded
    EXPECT_TRUE(Untouched(out));
    EXPECT_EQ(counted.loads, 1);
    EXPECT_EQ(counted.releases, 1);
    EXPECT_EQ(Probe(), -3);
  }
}

TEST_F(SpeechTest, FailuresAndTheirPrecedence) {
  const std::vector<float> samples = Seconds(10);
  const std::string model = Path("greeting");
  enum Fault { kNone, kLoadThrows, kFullFails, kFullThrows, kJoinOutOfMemory };
  struct Case {
    const char* name;
    Fault fault;
    bool cancel;  // cancelled after the engine returned
    int32_t capacity;
    int32_t result;
    int loads;
  };
  const int32_t fits = static_cast<int32_t>(kGreetingText.size()) + 1;
  const Case cases[] = {
      {"load throws", kLoadThrows, false, fits, -3, 0},
      {"engine reports failure", kFullFails, false, fits, -5, 1},
      {"engine throws", kFullThrows, false, fits, -5, 1},
      {"memory runs out while joining", kJoinOutOfMemory, false, fits, -5, 1},
      {"failure beats small buffer", kFullFails, false, 2, -5, 1},
      {"cancel beats failure", kFullFails, true, fits, -4, 1},
      {"cancel beats small buffer", kNone, true, 2, -4, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted counted;
    Engine& engine = counted.engine;
    if (c.fault == kLoadThrows) {
      engine.load = [](void*, size_t, whisper_context_params) -> whisper_context* {
        throw std::runtime_error("load");
      };
    }
    engine.full = [&](whisper_context* ctx, whisper_full_params params, const float* s, int n) {
      if (c.fault == kFullThrows) throw std::runtime_error("engine");
      int status = Whisper().full(ctx, params, s, n);
      if (c.cancel) vl_asr_cancel();
      if (c.fault == kFullFails) status = -6;  // the engine's code for a failed encoder pass
      return status;
    };
    engine.segmentText = [&](whisper_context* ctx, int i) -> const char* {
      if (c.fault == kJoinOutOfMemory) throw std::bad_alloc();
      return Whisper().segmentText(ctx, i);
    };
    std::vector<char> out(64, kSentinel);
    EXPECT_EQ(Transcribe(engine, kTimeLimit, model.c_str(), samples.data(),
                         static_cast<int32_t>(samples.size()), out.data(), c.capacity),
              c.result);
    EXPECT_TRUE(Untouched(out));
    EXPECT_EQ(counted.loads, c.loads);
    EXPECT_EQ(counted.releases, c.loads);
    EXPECT_EQ(Probe(), -3);
  }
}

TEST_F(SpeechTest, HandsTheEngineItsSettings) {
  const std::vector<float> samples = Seconds(2);
  Engine engine = Whisper();
  std::vector<std::string> steps;
  ggml_log_callback logCallback = nullptr;
  void* logData = &steps;
  whisper_context_params contextParams{};
  whisper_full_params fullParams{};
  std::string language;
  engine.setLog = [&](ggml_log_callback callback, void* data) {
    steps.push_back("log");
    logCallback = callback;
    logData = data;
    Whisper().setLog(callback, data);
  };
  engine.load = [&](void* buffer, size_t size, whisper_context_params params) {
    steps.push_back("load");
    contextParams = params;
    return Whisper().load(buffer, size, params);
  };
  engine.full = [&](whisper_context* ctx, whisper_full_params params, const float* s, int n) {
    steps.push_back("full");
    fullParams = params;
    language = params.language != nullptr ? params.language : "";
    return Whisper().full(ctx, params, s, n);
  };
  engine.release = [&](whisper_context* ctx) {
    steps.push_back("release");
    Whisper().release(ctx);
  };
  std::vector<char> out(64, kSentinel);
  ASSERT_EQ(Transcribe(engine, kTimeLimit, Path("greeting").c_str(), samples.data(),
                       static_cast<int32_t>(samples.size()), out.data(),
                       static_cast<int32_t>(out.size())),
            static_cast<int32_t>(kGreetingText.size()));
  EXPECT_EQ(steps, (std::vector<std::string>{"log", "load", "full", "release"}));
  EXPECT_NE(logCallback, nullptr);
  EXPECT_EQ(logData, nullptr);

  // The GPU is off; every other context setting keeps the engine's default.
  const whisper_context_params defaults = whisper_context_default_params();
  EXPECT_FALSE(contextParams.use_gpu);
  EXPECT_EQ(contextParams.flash_attn, defaults.flash_attn);
  EXPECT_EQ(contextParams.gpu_device, defaults.gpu_device);
  EXPECT_EQ(contextParams.dtw_token_timestamps, defaults.dtw_token_timestamps);

  const whisper_full_params greedy = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(fullParams.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(fullParams.n_threads, 4);
  EXPECT_EQ(language, "ru");
  EXPECT_FALSE(fullParams.detect_language);
  EXPECT_TRUE(fullParams.no_context);
  EXPECT_TRUE(fullParams.suppress_blank);
  EXPECT_TRUE(fullParams.suppress_nst);
  EXPECT_FALSE(fullParams.print_special);
  EXPECT_FALSE(fullParams.print_progress);
  EXPECT_FALSE(fullParams.print_realtime);
  EXPECT_FALSE(fullParams.print_timestamps);
  EXPECT_NE(fullParams.abort_callback, nullptr);
  EXPECT_EQ(fullParams.abort_callback_user_data, nullptr);
  EXPECT_EQ(fullParams.translate, greedy.translate);
  EXPECT_EQ(fullParams.no_timestamps, greedy.no_timestamps);
  EXPECT_EQ(fullParams.greedy.best_of, greedy.greedy.best_of);
  EXPECT_EQ(fullParams.temperature, greedy.temperature);
  EXPECT_EQ(fullParams.temperature_inc, greedy.temperature_inc);
  EXPECT_EQ(fullParams.max_len, greedy.max_len);
  EXPECT_EQ(fullParams.vad, greedy.vad);
  EXPECT_EQ(fullParams.initial_prompt, greedy.initial_prompt);
}

TEST_F(SpeechTest, NeverLogs) {
  // Put the engine's own stderr logger back, as in a fresh process.
  whisper_log_set(nullptr, nullptr);
  const std::vector<float> samples = Seconds(2);
  std::vector<char> out(64, kSentinel);
  testing::internal::CaptureStderr();
  const int32_t broken = vl_asr_transcribe(Path("bad-magic").c_str(), samples.data(),
                                           static_cast<int32_t>(samples.size()), out.data(),
                                           static_cast<int32_t>(out.size()));
  const int32_t fine = vl_asr_transcribe(Path("greeting").c_str(), samples.data(),
                                         static_cast<int32_t>(samples.size()), out.data(),
                                         static_cast<int32_t>(out.size()));
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(broken, -3);
  EXPECT_EQ(fine, static_cast<int32_t>(kGreetingText.size()));
  EXPECT_EQ(logged, "");
}

}  // namespace
}  // namespace speech
