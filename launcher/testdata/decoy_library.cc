// Test-only stand-in for the interpreter library, placed on LD_LIBRARY_PATH by
// the tests: if the dynamic loader ever picks it instead of the library in
// the launcher's own "lib" folder, the process says so and ends at once.
#include <unistd.h>

namespace {

__attribute__((constructor)) void announce() {
  static const char kLine[] = "decoy interpreter library loaded\n";
  ssize_t ignored = write(2, kLine, sizeof kLine - 1);
  (void)ignored;
  _exit(99);
}

}  // namespace
