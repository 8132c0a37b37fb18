// Test support for conversation sources and their rotation: sources and
// rotation requests, and sealed books planted in a network's memory
// directory as the node would write them.
#pragma once

#include <string>

#include "security/broker/conversation_source.h"
#include "security/broker/memory_book.h"
#include "security/broker/memory_fixture.h"
#include "security/broker/private_file.h"
#include "security/broker/sealed.h"
#include "security/broker/source_rotation.h"

namespace security::testing {

inline ConversationSource chatSource(const std::string& thread, const std::string& project = "proj-1",
                                     const std::string& provider = "codex") {
  return ConversationSource{provider, project, thread};
}

inline SourceRotation rotation(const std::string& requestID, const std::string& conversation, uint64_t expected,
                               const ConversationSource& previous, const ConversationSource& next,
                               const std::string& checkpoint) {
  return SourceRotation{1, requestID, conversation, expected, previous, next, checkpoint};
}

// The conversation a source id is bound to, derived here from its
// definition: "chat-" + 40 hex digits of Hash(agent|device|Hash({provider,
// thread})).
inline std::string expectedConversation(const std::string& agent, const ConversationSource& s) {
  const std::string id = Hash("{\"provider\":\"" + s.provider + "\",\"thread\":\"" + s.thread + "\"}");
  return "chat-" + Hash(agent + "|dev-1|" + id).substr(0, 40);
}

// The sealed file of a book's JSON for the node's network "net-1".
inline void plantSourceBook(MemoryNode& m, const std::string& json) {
  const memoryConfig c = m.config();
  writePrivateBytes(m.memoryDir() + "/" + kSourceBookFile,
                    sealMemoryBook(m.server(), json, sourceBookAAD("dev-1", c.network, c.agent, c.ownerKey)));
}
inline void plantRuntimeSources(MemoryNode& m, const std::string& json) {
  const memoryConfig c = m.config();
  writePrivateBytes(m.memoryDir() + "/" + kRuntimeSourcesFile,
                    sealMemoryBook(m.server(), json, runtimeSourceAAD("dev-1", c.network, c.agent, c.ownerKey)));
}

}  // namespace security::testing
