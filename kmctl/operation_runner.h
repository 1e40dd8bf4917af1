// Runs one operation for a kmctl command through the client library's
// operation driver, with the command's progress bar and its errors as
// exceptions.
#ifndef KMCTL_OPERATION_RUNNER_H_
#define KMCTL_OPERATION_RUNNER_H_

#include <stdint.h>

#include <functional>

#include <keymaster/android_keymaster_messages.h>

#include "io.h"
#include "operation.h"
#include "session.h"

namespace kmctl {

using okm::AuthPlan;
using okm::Mint;
using okm::OperationSpec;
using okm::Reader;
using okm::Sink;
using okm::Span;

// Throws KeymasterFailure or RuntimeFailure. *begin_out receives begin's
// output parameters (the IV or nonce of an encryption). `read` fills the
// update requests in place (see OperationDriver::Stream), `total` is the
// input's size for the progress bar (-1 unknown), and `sink` is handed
// each piece of output in place: it must not keep the pointer.
void RunOperation(Session& session, const OperationSpec& spec, const Reader& read,
                  long long total, const Sink& sink, keymaster::AuthorizationSet* begin_out);

}  // namespace kmctl

#endif  // KMCTL_OPERATION_RUNNER_H_
