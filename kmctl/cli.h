// kmctl's command line: every subcommand, its options and its output.
//
// Exit status: 0 success; 1 a keymaster error or a runtime failure (the TA,
// the daemon, a file); 2 a usage error (unknown option, bad value).
#ifndef KMCTL_CLI_H_
#define KMCTL_CLI_H_

namespace kmctl {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Runs kmctl (everything but `kmctl raw`); returns the exit status.
int RunCli(int argc, char** argv);

}  // namespace kmctl

#endif  // KMCTL_CLI_H_
