// Feeds arbitrary bytes to the readers of the sealed source book and of the
// rotation chains. The first byte picks the file and whether the rest is
// sealed here under the node's state key with the file's additional data
// (so the bytes reach the strict decoder, the invariants and the chain
// rules) or written as the raw file. Each reader must refuse only with its
// own codes, and a book it accepts must hold what the checks promise and
// be written back and read again unchanged. In the JSON, "@agent",
// "@owner" and "@root" stand for the network's agent, its owner key and the
// conversation of the first bound thread, so inputs can name this
// installation's identities.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <utility>
#include <set>
#include <string>

#include "fuzz/served_node.h"
#include "security/broker/conversation_source.h"
#include "security/broker/memory_book.h"
#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/broker/source_rotation.h"

namespace {

struct Fixture {
  fuzzing::ServedNode node{"source-book-fuzz"};
  security::memoryConfig config;
  std::string dir;
  std::string rootsJSON;  // a valid source book that the chain reader starts from
  Fixture() {
    node.server->initializeMemory("net-1");
    config = node.server->loadMemoryConfig("net-1");
    dir = node.server->memoryDirectory("net-1");
    security::sourceBook roots = security::emptySourceBook(*node.server, config);
    for (const char* thread : {"thread-0", "thread-1", "thread-2"}) {
      security::ConversationSource s{"codex", "proj-1", thread};
      const std::string id = security::sourceID(s);
      roots.sources[id] = security::sourceBinding{s, security::sourceConversation(config.agent, "dev-1", id)};
    }
    rootsJSON = security::Canonical(roots);
  }
};

Fixture& fixture() {
  static Fixture* f = [] {
    // Files in memory: a fuzz run writes each book many times.
    if (::access("/dev/shm", W_OK) == 0) ::setenv("TMPDIR", "/dev/shm", 1);
    return new Fixture;
  }();
  return *f;
}

// The input with the placeholders replaced.
std::string filled(std::string text, const Fixture& f) {
  const security::ConversationSource root{"codex", "proj-1", "thread-0"};
  const std::pair<std::string, std::string> names[] = {
      {"@agent", f.config.agent},
      {"@owner", f.config.ownerKey},
      {"@root", security::sourceConversation(f.config.agent, "dev-1", security::sourceID(root))}};
  for (const auto& [name, value] : names) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

void place(const std::string& path, const std::string& bytes) {
  ::unlink(path.c_str());
  security::writeNewFile(path, bytes);
}

void sourceBookCase(Fixture& f, const std::string& file) {
  security::Server& s = *f.node.server;
  place(f.dir + "/" + security::kSourceBookFile, file);
  security::sourceBook book;
  const std::set<std::string> codes{"source_binding_unavailable", "source_binding_corrupt"};
  if (fuzzing::refusedWith(codes, [&] { book = security::loadSourceBook(s, f.config); })) return;
  if (book.sources.size() > security::kMaxSourceBindings || book.agent != f.config.agent) abort();
  for (const auto& [id, binding] : book.sources) {
    if (id != security::sourceID(binding.source) || binding.conversation.size() != 45) abort();
  }
  // What was accepted is written back (when small enough) and reads the same.
  if (fuzzing::refusedWith({"source_binding_quota"}, [&] { security::writeSourceBook(s, f.config, book); })) return;
  if (security::Canonical(security::loadSourceBook(s, f.config)) != security::Canonical(book)) abort();
}

void runtimeCase(Fixture& f, const std::string& file) {
  security::Server& s = *f.node.server;
  place(f.dir + "/" + security::kSourceBookFile,
        security::sealMemoryBook(s, f.rootsJSON,
                                 security::sourceBookAAD("dev-1", "net-1", f.config.agent, f.config.ownerKey)));
  place(f.dir + "/" + security::kRuntimeSourcesFile, file);
  const security::sourceBook roots = security::loadSourceBook(s, f.config);
  security::runtimeSourceBook book;
  const std::set<std::string> codes{"runtime_source_unavailable", "runtime_source_corrupt", "runtime_source_conflict"};
  if (fuzzing::refusedWith(codes, [&] { book = security::loadRuntimeSources(s, f.config, roots); })) return;
  if (book.entries.size() > security::kMaxRuntimeTransitions) abort();
  for (const security::sourceTransition& t : book.entries) {
    if (!security::validRotation(t.request) || t.epoch != t.request.expectedEpoch + 1) abort();
    // Every target and root resolves to its conversation.
    const security::RuntimeSourceLookup found = security::lookupRuntimeSource(book, roots, t.request.next);
    if (!found.found || found.conversation != t.request.conversation || found.epoch == 0) abort();
  }
  if (fuzzing::refusedWith({"runtime_source_quota"}, [&] { security::writeRuntimeSources(s, f.config, book); })) return;
  if (security::Canonical(security::loadRuntimeSources(s, f.config, roots)) != security::Canonical(book)) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Fixture& f = fixture();
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool runtime = data[0] & 1;
  const bool sealedHere = (data[0] & 2) == 0;
  std::string file = rest;
  if (sealedHere) {
    const std::string json = filled(rest, f);
    const std::string aad = runtime ? security::runtimeSourceAAD("dev-1", "net-1", f.config.agent, f.config.ownerKey)
                                    : security::sourceBookAAD("dev-1", "net-1", f.config.agent, f.config.ownerKey);
    file = security::sealMemoryBook(*f.node.server, json, aad);
  }
  if (runtime) {
    runtimeCase(f, file);
  } else {
    sourceBookCase(f, file);
  }
  return 0;
}
