// A stand-in for the provider interpreter, used by the tests of the local
// provider process. Run as `stand_in_provider -I SCRIPT ARGS...`, it reads
// SCRIPT as a JSON file of behaviours and acts out the one for its mode:
// "readiness" when an argument is "--readiness", else "generation".
//
// A behaviour is an object with these optional members, acted out in this
// order:
//   "read_stdin"      false: do not read standard input (default true)
//   "dump"            path: write {"argv", "cwd", "env", "fds", "stdin"} there
//   "write"           [{"path", "text"}]: files to (over)write
//   "grandchild_ms"   start a process that holds standard output that long
//   "ignore_term"     true: ignore SIGTERM
//   "on_term"         text written to standard output, then exit 0, when
//                     SIGTERM arrives during a sleep
//   "pid_file"        path the stand-in's process id is written to, once
//                     the signal dispositions are set
//   "ready_file"      path created once the signal dispositions are set
//   "sleep_ms"        sleep before writing standard output
//   "wait_file"       then wait until this path exists
//   "stdout"          text to write to standard output
//   "stdout_file"     path whose content is written to standard output
//   "reply_text"      a generation reply with this text, bound to the task
//                     text context read on standard input and to the
//                     "reply_provider" and "reply_profile" members, is
//                     written to standard output
//   "term_ack"        true: on SIGTERM during a sleep, a stop
//                     acknowledgement bound to that context is written
//                     (instead of "on_term") before the exit
//   "effect_log"      path the effect id of the task text context read on
//                     standard input is appended to, one line per run,
//                     before anything is written to standard output
//   "sleep_after_ms"  sleep after writing standard output
//   "exit"            the exit status (default 0)
#include <dirent.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "security/json.h"

extern char** environ;

namespace {

using security::json::Value;

const Value* member(const Value& v, const std::string& key) {
  for (const auto& m : v.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

std::string text(const Value& v, const std::string& key) {
  const Value* m = member(v, key);
  return m && m->kind == Value::Kind::String ? m->text : "";
}

long number(const Value& v, const std::string& key, long otherwise) {
  const Value* m = member(v, key);
  return m && m->kind == Value::Kind::Number ? std::stol(m->text) : otherwise;
}

bool flag(const Value& v, const std::string& key, bool otherwise) {
  const Value* m = member(v, key);
  return m && m->kind == Value::Kind::Bool ? m->boolean : otherwise;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void writeAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += size_t(n);
  }
}

std::string stringList(const std::vector<std::string>& xs) {
  std::string out;
  security::json::Writer w(out);
  w.put('[');
  for (size_t i = 0; i < xs.size(); ++i) {
    if (i) w.put(',');
    w.string(xs[i]);
  }
  w.put(']');
  return out;
}

std::vector<std::string> openDescriptors() {
  std::vector<std::string> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return fds;
  int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == ".." || name == std::to_string(own)) continue;
    fds.push_back(name);
  }
  ::closedir(d);
  return fds;
}

void dump(const std::string& path, int argc, char** argv, const std::string& input) {
  std::vector<std::string> args(argv, argv + argc), env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  char cwd[4096] = "";
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  std::string out;
  security::json::Writer w(out);
  w.raw("{\"argv\":" + stringList(args) + ",\"cwd\":");
  w.string(cwd);
  w.raw(",\"env\":" + stringList(env) + ",\"fds\":" + stringList(openDescriptors()) + ",\"stdin\":");
  w.string(input);
  w.put('}');
  writeFile(path, out);
}

// Sleeps; with SIGTERM blocked, a SIGTERM ends the sleep and returns true.
bool sleepFor(long ms, bool termBlocked) {
  timespec t{ms / 1000, (ms % 1000) * 1000000};
  if (!termBlocked) {
    while (nanosleep(&t, &t) != 0 && errno == EINTR) {
    }
    return false;
  }
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  for (;;) {
    int s = sigtimedwait(&term, nullptr, &t);
    if (s == SIGTERM) return true;
    if (s < 0 && errno == EINTR) continue;
    return false;
  }
}

// The four bindings of a task text context that a reply or a stop
// acknowledgement echoes, as JSON members after the ones already written.
void bindings(security::json::Writer& w, const Value& context) {
  for (const char* key : {"input_hash", "fence_hash", "effect_id", "context_hash"}) {
    w.put(',');
    w.string(key);
    w.put(':');
    w.string(text(context, key));
  }
}

std::string generationReply(const Value& b, const Value& context) {
  std::string out;
  security::json::Writer w(out);
  w.raw("{\"version\":1,\"text\":");
  w.string(text(b, "reply_text"));
  bindings(w, context);
  w.raw(",\"provider\":");
  w.string(text(b, "reply_provider"));
  w.raw(",\"profile_hash\":");
  w.string(text(b, "reply_profile"));
  w.raw(",\"execution_authorized\":false}");
  return out;
}

std::string stopAcknowledgement(const Value& context) {
  std::string out;
  security::json::Writer w(out);
  w.raw("{\"version\":1,\"stopped\":true");
  bindings(w, context);
  w.put('}');
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  bool readiness = false;
  for (int i = 3; i < argc; ++i) readiness = readiness || std::string(argv[i]) == "--readiness";
  Value script;
  if (!security::json::ParseLoose(readFile(argv[2]), script)) return 65;
  const Value* b = member(script, readiness ? "readiness" : "generation");
  if (!b) return 66;

  std::string input;
  if (flag(*b, "read_stdin", true)) {
    std::ostringstream s;
    s << std::cin.rdbuf();
    input = s.str();
  }
  if (std::string p = text(*b, "dump"); !p.empty()) dump(p, argc, argv, input);
  if (const Value* w = member(*b, "write")) {
    for (const auto& f : w->items) writeFile(text(f, "path"), text(f, "text"));
  }
  if (long ms = number(*b, "grandchild_ms", 0); ms > 0) {
    if (::fork() == 0) {
      sleepFor(ms, false);
      _exit(0);
    }
  }
  if (flag(*b, "ignore_term", false)) ::signal(SIGTERM, SIG_IGN);
  Value context;
  if (member(*b, "reply_text") || flag(*b, "term_ack", false) || member(*b, "effect_log")) {
    if (!security::json::ParseLoose(input, context)) return 67;
  }
  std::string onTerm = flag(*b, "term_ack", false) ? stopAcknowledgement(context) : text(*b, "on_term");
  bool termBlocked = member(*b, "on_term") != nullptr || flag(*b, "term_ack", false);
  if (termBlocked) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigprocmask(SIG_BLOCK, &term, nullptr);
  }
  if (std::string p = text(*b, "effect_log"); !p.empty()) {
    std::ofstream log(p, std::ios::app);
    log << text(context, "effect_id") << '\n';
    if (!log.flush()) return 68;
  }
  if (std::string p = text(*b, "pid_file"); !p.empty()) writeFile(p, std::to_string(::getpid()));
  if (std::string p = text(*b, "ready_file"); !p.empty()) writeFile(p, "ready");
  auto stopped = [&] {
    writeAll(1, onTerm);
    return 0;
  };
  if (sleepFor(number(*b, "sleep_ms", 0), termBlocked)) return stopped();
  if (std::string p = text(*b, "wait_file"); !p.empty()) {
    while (::access(p.c_str(), F_OK) != 0) {
      if (sleepFor(10, termBlocked)) return stopped();
    }
  }
  writeAll(1, text(*b, "stdout"));
  if (member(*b, "reply_text")) writeAll(1, generationReply(*b, context));
  if (std::string p = text(*b, "stdout_file"); !p.empty()) writeAll(1, readFile(p));
  if (sleepFor(number(*b, "sleep_after_ms", 0), termBlocked)) return stopped();
  return int(number(*b, "exit", 0));
}
