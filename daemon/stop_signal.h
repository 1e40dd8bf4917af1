// SIGINT and SIGTERM as an event: the handler writes a byte to a pipe that
// the event loop watches, and records who sent the signal for the stop's log
// line (a daemon stopped by someone else's kill says by whom).
#ifndef DAEMON_STOP_SIGNAL_H_
#define DAEMON_STOP_SIGNAL_H_

namespace kmctl {
namespace serve {

// Installs the handlers (and ignores SIGPIPE); the pipe's read end, or -1
// with a message.
int InstallStopSignals();
// Logs "stopping on SIGNAL from pid P (uid U)" for the last stop signal.
void LogStopSignal();

}  // namespace serve
}  // namespace kmctl

#endif  // DAEMON_STOP_SIGNAL_H_
