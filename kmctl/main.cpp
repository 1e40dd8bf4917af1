// kmctl entry point. Every command, `kmctl raw` included, goes through the
// one command line, so global options and --help work the same everywhere.
#include "cli.h"

int main(int argc, char** argv) { return kmctl::RunCli(argc, argv); }
