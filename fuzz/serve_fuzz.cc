// Feeds arbitrary bytes as the request side of one broker connection: a
// provisioned node in a temporary directory serves a socketpair whose other
// end writes the input and then ends the stream. Whatever the input, the
// node must answer with exactly one complete JSON object line (no request
// can be admitted to a dispatch without keys the fuzzer does not hold) and
// close the connection. Each input is served twice: by the node's operation
// table and by the standalone broker's.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/served_node.h"
#include "security/broker/serve.h"
#include "security/json.h"

namespace {

fuzzing::ServedNode& fixture(bool standalone) {
  static fuzzing::ServedNode node("serve-fuzz");
  static fuzzing::ServedNode reduced("serve-fuzz-standalone", true);
  return standalone ? reduced : node;
}

void serveOnce(security::Server& server, const uint8_t* data, size_t size) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) abort();
  std::thread writer([&] {
    size_t done = 0;
    while (done < size) {
      ssize_t n = ::send(pair[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the node stopped reading and closed its end
      done += size_t(n);
    }
    ::shutdown(pair[1], SHUT_WR);
  });
  security::serveWithin(server, pair[0], std::chrono::seconds(2));
  writer.join();

  std::string reply;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(pair[1], buf, sizeof buf)) > 0) reply.append(buf, size_t(n));
  ::close(pair[1]);

  if (reply.empty() || reply.back() != '\n') abort();
  reply.pop_back();
  if (reply.find('\n') != std::string::npos) abort();
  security::json::Value v;
  if (!security::json::ParseLoose(reply, v) || v.kind != security::json::Value::Kind::Object) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  serveOnce(*fixture(false).server, data, size);
  serveOnce(*fixture(true).server, data, size);
  return 0;
}
