// Test support: two network namespaces made by the test itself and joined by
// a veth pair, so that test traffic never leaves them, and child processes
// run with given input, optionally inside one of those namespaces.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace security::wake::testing {

// Runs a command (no shell) with its output discarded; its exit status, or -1.
int RunCommand(const std::vector<std::string>& argv);

class NetnsPair {
 public:
  // Namespaces "<tag><pid>x<n>a" and "...b" with a veth pair "<tag>a<pid>x<n>"
  // and "...b" between them, both up, carrying `subnet`.1 and `subnet`.2 with
  // the given prefix length (e.g. subnet "10.77.0", prefix 24); loopback is up
  // in both. Null, with the reason in `why`, when namespaces cannot be made.
  static std::unique_ptr<NetnsPair> Create(const std::string& tag, const std::string& subnet, int prefix,
                                           std::string* why);
  ~NetnsPair();
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  const std::string& left() const { return left_; }
  const std::string& right() const { return right_; }
  const std::string& leftInterface() const { return leftIf_; }
  const std::string& rightInterface() const { return rightIf_; }
  const std::string& leftAddress() const { return leftAddr_; }
  const std::string& rightAddress() const { return rightAddr_; }

  // Runs `ip -n <ns> args...`; true on success.
  bool ip(const std::string& ns, std::vector<std::string> args) const;

 private:
  NetnsPair() = default;
  // Waits up to 10 s until `interface` in `ns` carries traffic.
  bool running(const std::string& ns, const std::string& interface) const;
  std::string left_, right_, leftIf_, rightIf_, leftAddr_, rightAddr_;
  std::vector<std::string> made_;
};

// Moves the calling thread into the named namespace; false on failure.
bool EnterNetns(const std::string& ns);

// Runs fn on a new thread inside the namespace and waits for it. The thread
// that runs fn is the only one that changes namespace.
void RunInNetns(const std::string& ns, const std::function<void()>& fn);

struct ProgramResult {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;  // everything it wrote on standard output
  std::string err;  // everything it wrote on standard error
};

struct ProgramRun {
  std::string path;
  std::vector<std::string> args;  // without the program name
  std::string input;
  std::string netns;  // run inside this namespace when not empty
  enum class Output { Captured, ReaderGone, Closed };
  // Captured: read by the test; ReaderGone: a pipe whose reader has already
  // closed it; Closed: no standard output descriptor at all.
  Output output = Output::Captured;
  // When 0 or more, standard input is this descriptor (the child gets a copy)
  // and `input` is not used.
  int inputFd = -1;
  // When not 0, the child's stack size limit in bytes.
  size_t stackBytes = 0;
};

ProgramResult RunProgram(const ProgramRun& run);

}  // namespace security::wake::testing
