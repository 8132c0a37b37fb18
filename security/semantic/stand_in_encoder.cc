// A stand-in for the packaged encoder's interpreter, placed as
// "python/bin/python3.11" in the runtime trees the tests build. Run with the
// encoder's command line, it answers one encoding request on standard input
// (per call) or, with "--worker", writes a ready frame and then one reply
// line per request line. Its vectors are deterministic unit vectors: the
// lowercase words of a text hashed into 384 signed buckets, so texts that
// share words lie closer. See stand_in_encoder.h for its files and faults.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "security/encoding.h"
#include "security/semantic/session.h"
#include "security/semantic/stand_in_encoder.h"

// POSIX leaves this declaration to the program; recordStart walks it to log the environment
// exactly as received.
extern char** environ;

namespace {

using namespace security;
using security::testing::StandInModel;
using security::testing::StandInStart;

constexpr int kDimensions = 384;

// modelHash holds the "--model-hash" argument, which the session fills with the manifest hash. The
// model's own hash is read from the model directory's manifest.json.
struct Args {
  std::string script, modelRoot, modelHash, runtimeRoot;
  bool worker = false;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Read anew on every call and relative to the working directory, so tests can switch faults under
// a running worker. A missing file means no faults.
std::set<std::string> faults() {
  std::set<std::string> out;
  std::istringstream in(readFile(security::testing::kStandInFaults));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// Writes straight to standard output without buffering, so a frame reaches the reader at once and
// a later _exit loses nothing. The loop covers partial writes to a pipe.
void writeAll(const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::write(1, s.data() + done, s.size() - done);
    if (n <= 0) _exit(4);
    done += size_t(n);
  }
}

// The words of a text hashed into signed buckets, then normalised.
List<float> embed(const std::string& text, double squaredLength) {
  std::vector<double> v(kDimensions, 0.0);
  std::string word;
  auto flush = [&] {
    if (word.empty()) return;
    std::string h = Hash(word);
    // Eight hex digits give 32 bits: the remainder picks the bucket and the top bit the sign.
    // "80000001" is 2147483649, so bucket 129 receives -1.
    unsigned long bits = std::stoul(h.substr(0, 8), nullptr, 16);
    v[bits % kDimensions] += (bits >> 31) & 1 ? -1.0 : 1.0;
    word.clear();
  };
  // The unsigned type keeps bytes above 0x7f valid for isalnum; in the default locale they
  // separate words.
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      word += char(std::tolower(c));
    } else {
      flush();
    }
  }
  // Takes in a last word that no separator follows.
  flush();
  double sum = 0;
  for (double x : v) sum += x * x;
  // Reached when the text has no words or its words cancel out. It avoids a division by zero and
  // still gives a vector of the requested length.
  if (sum == 0) {
    v[0] = 1;
    sum = 1;
  }
  double scale = std::sqrt(squaredLength / sum);
  List<float> out;
  for (double x : v) out.push_back(float(x * scale));
  return out;
}

// Builds a correct reply from the request and the manifests on disk, with each content fault
// bending one aspect of it, so a test can tell which check refused it.
EmbeddingSessionResult reply(const Args& a, const EmbeddingRequest& req, const std::set<std::string>& f) {
  EmbeddingSessionResult r;
  r.version = 1;
  StandInModel model;
  Ordinary(readFile(a.modelRoot + "/manifest.json"), model);
  r.modelHash = f.count("wrong_model_hash") ? Hash("another model") : model.modelHash;
  r.manifestHash = f.count("wrong_manifest_hash") ? Hash("another manifest") : a.modelHash;
  r.dimensions = f.count("wrong_dimensions") ? kDimensions - 1 : kDimensions;
  if (!a.runtimeRoot.empty()) {
    EmbeddingRuntimeManifest m;
    Ordinary(readFile(a.runtimeRoot + "/runtime-manifest.json"), m);
    r.runtimeVersions = m.versions;
  }
  r.runtimeVersions.markPresent();
  if (f.count("extra_version")) r.runtimeVersions["pillow"] = "10.4.0";
  if (f.count("changed_version")) r.runtimeVersions["torch"] = "2.3.1+cu121";
  r.mode = req.mode;
  // These are squared lengths: 1.0025 means a vector about 1.00125 long.
  double squared = f.count("length_1.0025") ? 1.0025 : f.count("length_1.0015") ? 1.0015 : 1.0;
  r.textHashes.markPresent();
  r.vectors.markPresent();
  for (const auto& t : req.texts) {
    std::string h = Hash(t);
    if (f.count("upper_text_hashes")) {
      for (char& c : h) c = char(std::toupper(static_cast<unsigned char>(c)));
    }
    r.textHashes.push_back(h);
    List<float> v = embed(t, squared);
    // Keeps the vector in step with the declared 383 dimensions, so the reply agrees with itself
    // and is wrong against the configuration alone.
    if (f.count("wrong_dimensions")) v.pop_back();
    r.vectors.push_back(v);
  }
  r.executionAuthorized = f.count("execution_authorized") > 0;
  return r;
}

// The reply's text with the text faults applied.
std::string replyText(std::string json, const std::set<std::string>& f) {
  // Replaces the whole reply, so the other text faults have no effect beside it.
  if (f.count("bad_json")) return "{\"version\":";
  // Position 1 is just behind the opening brace: {"version":1} becomes {"extra":1,"version":1}.
  if (f.count("extra_key")) json.insert(1, "\"extra\":1,");
  if (f.count("duplicate_key")) json.insert(1, "\"version\":1,");
  if (f.count("second_value")) json += " {}";
  return json;
}

void recordStart(int argc, char** argv) {
  StandInStart s;
  for (int i = 0; i < argc; ++i) s.argv.push_back(argv[i]);
  s.env.markPresent();
  for (char** e = environ; e && *e; ++e) s.env.push_back(*e);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd)) s.cwd = cwd;
  std::ofstream(security::testing::kStandInStarts, std::ios::app) << Canonical(s) << "\n";
}

int perCall(const Args& a) {
  // Reads to the end of input, so the caller must close its side of the pipe before any answer
  // comes.
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::set<std::string> f = faults();
  EmbeddingRequest req;
  if (!Ordinary(input, req)) return 2;
  if (f.count("touch_pin")) std::ofstream(a.script, std::ios::app) << "#";
  if (f.count("sleep")) std::this_thread::sleep_for(std::chrono::seconds(60));
  if (f.count("grandchild")) {
    // Taken before the fork, so the child can notice the parent's exit even if it happens at once:
    // getppid then returns another process. The wait is capped at about ten seconds.
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      // Holds standard output from the stand-in's exit on for two seconds.
      for (int i = 0; i < 1000 && ::getppid() == parent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::this_thread::sleep_for(std::chrono::seconds(2));
      _exit(0);
    }
  }
  std::string out = replyText(Canonical(reply(a, req, f)), f) + "\n";
  // One byte more than 1048576. The padding is spaces, so the length is what is wrong and not the
  // JSON.
  if (f.count("oversize")) out.resize(1048577, ' ');
  writeAll(out);
  return f.count("exit_1") ? 1 : 0;
}

int worker(const Args& a) {
  // Leaves a file behind, so the session has to remove a directory that is not empty.
  if (const char* tmp = ::getenv("TMPDIR")) std::ofstream(std::string(tmp) + "/worker-scratch") << "in use\n";
  std::set<std::string> f = faults();
  EmbeddingSessionFrame ready;
  ready.version = 1;
  ready.kind = "ready";
  StandInModel model;
  Ordinary(readFile(a.modelRoot + "/manifest.json"), model);
  ready.modelHash = f.count("bad_ready") ? a.modelHash : model.modelHash;
  if (f.count("ready_request_id")) ready.requestId = Hash("early");
  writeAll(Canonical(ready) + "\n");
  for (std::string line; std::getline(std::cin, line);) {
    // Logged before the faults apply, so a test can wait for a request that will hang or die.
    std::ofstream(security::testing::kStandInRequests, std::ios::app) << ::getpid() << "\n";
    f = faults();
    if (f.count("die")) _exit(3);
    if (f.count("hang")) std::this_thread::sleep_for(std::chrono::seconds(600));
    EmbeddingWorkerRequest req;
    if (!Ordinary(line, req)) return 2;
    EmbeddingSessionFrame frame;
    frame.version = 1;
    frame.requestId = f.count("stale_id") ? Hash("an earlier request") : req.requestId;
    frame.result = reply(a, req.packet, f);
    if (f.count("log_line")) writeAll("loading model weights\n");
    writeAll(replyText(Canonical(frame), f) + "\n");
  }
  // The end of standard input is the worker's normal way out.
  return 0;
}

}  // namespace

// Built with the sanitizers, the stand-in skips the leak check at exit: it is
// killed often, and the checker's helper could outlive it for a moment.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char** argv) {
  // Comes first, so a run that fails later is still counted as a start.
  recordStart(argc, argv);
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Moves the shared index past the value it returns; a flag at the very end gets an empty
    // value.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (arg == "--model-root") {
      a.modelRoot = next();
    } else if (arg == "--model-hash") {
      a.modelHash = next();
    } else if (arg == "--runtime-root") {
      a.runtimeRoot = next();
    } else if (arg == "--worker") {
      a.worker = true;
    } else if (arg != "-I" && arg != "-B" && a.script.empty()) {
      a.script = arg;
    }
  }
  return a.worker ? worker(a) : perCall(a);
}
