// The `launcher` program: starts the browser runtime in an isolated embedded
// interpreter.
#include "launcher/launcher.h"

int main(int argc, char** argv) { return launcher::Run(argc, argv); }
