// Feeds arbitrary bytes to the plaintext readers of the three sealed task
// records (provider installation, task installation, runtime bootstrap) and
// to the reader of their {"nonce", "data"} wrapper. An accepted record must
// encode canonically to JSON that reads back to the same record, and must
// print only as its fixed text.
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

#include "security/broker/provider_installation.h"
#include "security/broker/runtime_bootstrap.h"
#include "security/broker/sealed_record.h"
#include "security/broker/task_installation.h"

namespace {

// `printedAs` is the record's fixed text, or nullptr for the wrapper,
// which holds only ciphertext and has no text form.
template <class T>
void roundTrip(std::string_view raw, const char* printedAs) {
  T record;
  if (!security::decodeSealedPlaintext(raw, record)) return;
  const std::string canonical = security::Canonical(record);
  T again;
  if (!security::decodeSealedPlaintext(canonical, again)) abort();
  if (security::Canonical(again) != canonical) abort();
  if constexpr (!std::is_same_v<T, security::MemoryVault>) {
    std::ostringstream printed;
    printed << record;
    if (printed.str() != printedAs) abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  roundTrip<security::TaskProviderInstallation>(raw, "<private-provider-installation>");
  roundTrip<security::TaskRuntimeInstallation>(raw, "<private-task-installation>");
  roundTrip<security::RuntimeBootstrap>(raw, "<private-runtime-bootstrap>");
  roundTrip<security::MemoryVault>(raw, nullptr);
  return 0;
}
