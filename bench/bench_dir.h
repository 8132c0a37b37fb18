// A fresh directory for benchmark files under $ORV_BENCH_DIR, or under the
// current directory when it is not set, removed at the end. A tmpfs
// directory makes fsync free and any comparison with it meaningless.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace security::bench {

class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("ORV_BENCH_DIR");
    std::string pattern = (std::filesystem::path(base ? base : ".") / "bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = std::filesystem::canonical(pattern).string();
  }
  ~BenchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  BenchDir(const BenchDir&) = delete;
  BenchDir& operator=(const BenchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace security::bench
