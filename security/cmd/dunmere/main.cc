// The standalone broker's entry point: the start-up it shares with the node
// program, in its standalone mode.
#include <string>
#include <vector>

#include "security/cmd/startup/startup.h"

int main(int argc, char** argv) {
  return security::node::StandaloneMain(std::vector<std::string>(argv, argv + argc));
}
