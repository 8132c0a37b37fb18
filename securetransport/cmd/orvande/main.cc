// The node program's entry point.
#include <string>
#include <vector>

#include "securetransport/cmd/orvande/node.h"

int main(int argc, char** argv) {
  // Serving returns once every connection has left the server, so the
  // process ends normally.
  return security::node::Main(std::vector<std::string>(argv, argv + argc), security::node::ProgramServices());
}
