// kmctl demo: a narrated walk-through of the TA on a local instance (the
// state directory of the global options, else a fresh temporary one).
#ifndef KMCTL_DEMO_H_
#define KMCTL_DEMO_H_

#include "session.h"

namespace kmctl {

// Returns the exit status: 0 when every step behaved as narrated.
int RunDemo(const GlobalOptions& options);

}  // namespace kmctl

#endif  // KMCTL_DEMO_H_
