// kmctl entry point: `kmctl raw` keeps its fixed argument form for the
// programs that drive it; everything else goes to the full command line.
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cli.h"
#include "raw_mode.h"

namespace {

int RunRawCommand(int argc, char** argv) {
    kmctl::HostOptions options;
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--state" || arg == "--gvb") && i + 1 < argc) {
            (arg == "--state" ? options.state_dir : options.gvb_file) = argv[++i];
        } else {
            fprintf(stderr, "kmctl raw: unknown option %s\n", arg.c_str());
            return 2;
        }
    }
    std::string error;
    if (!kmctl::ConfigureHost(options, &error)) {
        fprintf(stderr, "kmctl: %s\n", error.c_str());
        return 1;
    }
    return kmctl::RunRaw(STDIN_FILENO, STDOUT_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && strcmp(argv[1], "raw") == 0) return RunRawCommand(argc, argv);
    return kmctl::RunCli(argc, argv);
}
