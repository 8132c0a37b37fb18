// Checks the built libquorra.so as a caller outside the project sees it: its
// soname, its exported symbols, and a transcription through dlopen.
#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/tiny_model.h"

namespace speech {
namespace {

namespace fs = std::filesystem;

// Two independent views of the library are compared with this set of names. ReadDynamic parses the
// file on disk, fetching each structure through At and each name through StringAt, and so can
// catch an extra export; Library loads the same file and resolves names at run time. The
// transcription test then calls the resolved functions on a generated model whose output text is
// known in advance, which allows exact comparisons.
const std::set<std::string> kInterface = {"vl_asr_alloc", "vl_asr_free", "vl_asr_cancel",
                                          "vl_asr_transcribe"};

// The dynamic symbol table and soname of a 64-bit ELF shared object, read
// from its section headers.
struct DynamicInfo {
  std::set<std::string> defined;  // global or weak symbols the object defines
  // The subset of `defined` whose symbol type is STT_FUNC; an exported variable appears only in
  // `defined`.
  std::set<std::string> functions;
  // Stays empty when the dynamic section has no DT_SONAME entry.
  std::string soname;
};

// Returns a reference into `file`, so the vector must outlive it and must not be resized.
template <class T>
const T& At(const std::vector<char>& file, uint64_t offset) {
  // The first test keeps the unsigned subtraction from wrapping. With a 100-byte file and offset
  // 90, 10 bytes remain, so a 64-byte ELF header throws.
  if (offset > file.size() || file.size() - offset < sizeof(T)) {
    throw std::runtime_error("ELF structure outside the file");
  }
  return *reinterpret_cast<const T*>(file.data() + offset);
}

std::string StringAt(const std::vector<char>& file, const Elf64_Shdr& table, uint64_t index) {
  if (index >= table.sh_size) throw std::runtime_error("string outside its table");
  const char* start = file.data() + table.sh_offset + index;
  // strnlen stops at the table's stated end, so a last string without a terminator is cut there.
  return std::string(start, strnlen(start, table.sh_size - index));
}

DynamicInfo ReadDynamic(const std::string& path) {
  std::vector<char> file(fs::file_size(path));
  std::ifstream in(path, std::ios::binary);
  if (!in.read(file.data(), static_cast<std::streamsize>(file.size()))) {
    throw std::runtime_error("cannot read " + path);
  }
  const auto& header = At<Elf64_Ehdr>(file, 0);
  // Must precede any section lookup, because the Elf64 layouts used below fit only this class.
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) {
    throw std::runtime_error("not a 64-bit ELF file");
  }
  auto section = [&](uint64_t i) -> const Elf64_Shdr& {
    return At<Elf64_Shdr>(file, header.e_shoff + i * header.e_shentsize);
  };
  DynamicInfo info;
  for (uint64_t i = 0; i < header.e_shnum; ++i) {
    const Elf64_Shdr& s = section(i);
    // For the symbol table and the dynamic section, sh_link is the index of the string table that
    // holds their names.
    const Elf64_Shdr& strings = section(s.sh_link);
    if (s.sh_type == SHT_DYNSYM) {
      for (uint64_t off = 0; off + sizeof(Elf64_Sym) <= s.sh_size; off += sizeof(Elf64_Sym)) {
        const auto& sym = At<Elf64_Sym>(file, s.sh_offset + off);
        const int binding = ELF64_ST_BIND(sym.st_info);
        // Undefined symbols are imports and local ones cannot be linked against, so neither counts
        // as an export.
        if (sym.st_shndx == SHN_UNDEF || (binding != STB_GLOBAL && binding != STB_WEAK)) continue;
        const std::string name = StringAt(file, strings, sym.st_name);
        info.defined.insert(name);
        if (ELF64_ST_TYPE(sym.st_info) == STT_FUNC) info.functions.insert(name);
      }
    } else if (s.sh_type == SHT_DYNAMIC) {
      for (uint64_t off = 0; off + sizeof(Elf64_Dyn) <= s.sh_size; off += sizeof(Elf64_Dyn)) {
        const auto& entry = At<Elf64_Dyn>(file, s.sh_offset + off);
        // DT_NULL ends the array even if the section has room for more entries.
        if (entry.d_tag == DT_NULL) break;
        if (entry.d_tag == DT_SONAME) info.soname = StringAt(file, strings, entry.d_un.d_val);
      }
    }
  }
  return info;
}

TEST(Quorra, ExportsExactlyTheFourFunctions) {
  const DynamicInfo info = ReadDynamic(QUORRA_PATH);
  EXPECT_EQ(info.soname, "libquorra.so");
  EXPECT_EQ(info.defined, kInterface);
  EXPECT_EQ(info.functions, kInterface);
}

// Owns one dlopen handle; copying is deleted because two owners would each call dlclose on it.
class Library {
 public:
  // RTLD_NODELETE keeps the code mapped after dlclose, so the engine's
  // process-lifetime globals stay visible to the leak checker.
  Library() : handle_(dlopen(QUORRA_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {}
  ~Library() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  // Check loaded() first: with glibc a null handle equals RTLD_DEFAULT, which searches the whole
  // process instead of this library.
  void* symbol(const char* name) const { return dlsym(handle_, name); }

 private:
  void* handle_;
};

TEST(Quorra, TranscribesThroughDlopen) {
  Library lib;
  ASSERT_TRUE(lib.loaded()) << dlerror();
  for (const std::string& name : kInterface) EXPECT_NE(lib.symbol(name.c_str()), nullptr) << name;
  // The engine and the C++ internals stay hidden.
  for (const char* hidden : {"whisper_full", "whisper_init_from_file_with_params", "ggml_init",
                             "quiet", "aborting"}) {
    // dlsym on a handle also searches the library's dependencies, so null means none of them
    // offers the name either.
    EXPECT_EQ(lib.symbol(hidden), nullptr) << hidden;
  }

  using Alloc = void* (*)(int32_t);
  using Free = void (*)(void*);
  using Transcribe = int32_t (*)(const char*, const float*, int32_t, char*, int32_t);
  // The casts bypass type checking, so the aliases above must be kept in step with the library's
  // signatures by hand.
  const auto alloc = reinterpret_cast<Alloc>(lib.symbol("vl_asr_alloc"));
  const auto release = reinterpret_cast<Free>(lib.symbol("vl_asr_free"));
  const auto transcribe = reinterpret_cast<Transcribe>(lib.symbol("vl_asr_transcribe"));
  ASSERT_TRUE(alloc != nullptr && release != nullptr && transcribe != nullptr);

  std::string dir = (fs::temp_directory_path() / "speech_quorra_XXXXXX").string();
  // mkdtemp overwrites the X's in place, so `dir` holds the real directory name from here on.
  ASSERT_NE(mkdtemp(dir.data()), nullptr);
  const std::string model = (fs::path(dir) / "model.bin").string();
  WriteModelFile(model, TinyModel({"Guten", " Tag"}));

  // Buffers come from the library, as a foreign caller would get them.
  constexpr int32_t kSamples = 3 * 16000;
  auto* samples = static_cast<float*>(alloc(kSamples * static_cast<int32_t>(sizeof(float))));
  auto* out = static_cast<char*>(alloc(64));
  ASSERT_TRUE(samples != nullptr && out != nullptr);
  // A ramp from -0.5 to about 0.49 that repeats every 97 samples; its shape has no effect on the
  // expected text.
  for (int32_t i = 0; i < kSamples; ++i) samples[i] = (i % 97) / 97.0f - 0.5f;

  // The 48000 samples fit one 30-second window, giving one segment. The result counts bytes
  // without the terminator: 5 for "Guten" plus 4 for " Tag" is 9.
  EXPECT_EQ(transcribe(model.c_str(), samples, kSamples, out, 64), 9);
  EXPECT_STREQ(out, "Guten Tag");
  EXPECT_EQ(transcribe(model.c_str(), samples, 1599, out, 64), -1);
  // Only the path differs from the successful call, which ties -3 to the model file that does not
  // exist.
  EXPECT_EQ(transcribe((dir + "/missing.bin").c_str(), samples, kSamples, out, 64), -3);

  release(samples);
  release(out);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace speech
