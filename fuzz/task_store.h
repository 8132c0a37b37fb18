// What the fuzz targets of task records share: the refusal rule and a
// small memory store in a temporary directory (removed at exit) with an
// owner key, the given pinned authors and readers that see every
// conversation as complete and empty.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "security/crypto.h"
#include "security/encoding.h"
#include "security/memory/store.h"
#include "security/rejected.h"
#include "security/task/readers.h"

namespace security::fuzzing {

// Runs f; a refusal is an accepted end, anything else escapes to the fuzzer.
template <class F>
void refusedOrAccepted(F&& f) {
  try {
    f();
  } catch (const Rejected&) {
  }
}

struct TaskStore {
  std::string dir;
  SecretBytes owner = GenerateEd25519Key();
  std::string root = Encode(owner.view().substr(32));
  TaskReaders readers;
  std::unique_ptr<MemoryStore> store;

  TaskStore(const std::string& name, const std::map<std::string, std::string>& pins) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    dir = pattern;
    store = OpenMemoryStore(dir + "/events", {"net-1", "agent-1"}, pins, RandomBytes(32));
    readers.conversation = [](MemoryStore&, const std::string&, const std::string&, const MemoryHeads&,
                                 const std::set<std::string>&, const std::string&) {
      return TaskConversation{true, {}, {}};
    };
    readers.workingMemoryTask = [](std::string_view) { return std::string(); };
    readers.storedWorkingMemory = [](MemoryStore&, const std::string&, const std::string&, const std::string&,
                                     const std::string&, const std::string&) { return std::string(); };
  }
  ~TaskStore() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// The base64 public key of a fresh Ed25519 key.
inline std::string freshPin() { return Encode(GenerateEd25519Key().view().substr(32)); }

}  // namespace security::fuzzing
