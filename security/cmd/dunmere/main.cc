// The standalone broker's entry point: the node program's start-up in its
// standalone mode.
#include <string>
#include <vector>

#include "securetransport/cmd/orvande/node.h"

int main(int argc, char** argv) {
  return security::node::Main(std::vector<std::string>(argv, argv + argc), {}, security::node::Program::standalone);
}
