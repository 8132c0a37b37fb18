// Test programs only: a record of the bytes of every buffer given back while
// a recording runs, to show that a key or a password leaves no copy in
// memory the program frees. The library replaces the global allocation
// functions, so a program that links it is a test program of its own.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace security::testing {

// Whose frees a recording keeps: every thread's, or only the recording
// thread's (where a stand-in of an outside party, on threads of its own,
// holds copies of the secret by design).
enum class FreedBy { anyThread, thisThread };

// One recording, from construction to Stop (or destruction); one at a time.
class FreedMemory {
 public:
  explicit FreedMemory(FreedBy by = FreedBy::anyThread);
  ~FreedMemory();
  FreedMemory(const FreedMemory&) = delete;
  FreedMemory& operator=(const FreedMemory&) = delete;

  // Ends the recording and gives the bytes kept, valid until the next
  // recording. Throws when the record filled up, since a leak could then
  // lie in what was not kept.
  std::string_view Stop();

 private:
  bool stopped_ = false;
};

// Where a run of 16 bytes of `secret` (one starting at every 8th byte) lies
// in `freed`, or npos.
size_t FindPartOf(std::string_view freed, std::string_view secret);

// Whether a part of one of `secrets` lies in the memory freed while `use`
// ran; the first part found, with the bytes around it, goes into `which`.
template <class Use>
bool LeaksIntoFreedMemory(std::initializer_list<std::string_view> secrets, Use use, std::string* which = nullptr,
                          FreedBy by = FreedBy::anyThread) {
  FreedMemory recording(by);
  use();
  const std::string_view freed = recording.Stop();
  for (std::string_view secret : secrets) {
    if (size_t at = FindPartOf(freed, secret); at != std::string_view::npos) {
      if (which) *which = std::string(freed.substr(at > 64 ? at - 64 : 0, 200));
      return true;
    }
  }
  return false;
}

}  // namespace security::testing
