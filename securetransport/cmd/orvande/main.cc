// The node program's entry point.
#include <unistd.h>

#include <string>
#include <vector>

#include "securetransport/cmd/orvande/node.h"

int main(int argc, char** argv) {
  const int status = security::node::Main(std::vector<std::string>(argv, argv + argc));
  // Connections still being served are not awaited: their tasks end with
  // the process, so nothing runs static destructors under them.
  ::_exit(status);
}
