// kmctl's side of an operation: the driver, a progress bar, exceptions.
#include "operation_runner.h"

namespace kmctl {

void RunOperation(Session& session, const OperationSpec& spec, const Reader& read,
                  long long total, const Sink& sink, keymaster::AuthorizationSet* begin_out) {
    okm::OperationDriver driver(session.client());
    Progress progress(total, !session.json());
    const keymaster_error_t error = driver.Stream(
        spec, read, total, sink, begin_out, [&](size_t n) { progress.Advance(n); });
    if (error == KM_ERROR_OK) return;
    // The driver's own failure text, when it has one, takes precedence over the error code.
    // Without it the code goes to Check, which is certain to throw here because KM_ERROR_OK has
    // already returned.
    if (!driver.failure().empty()) throw RuntimeFailure(driver.step() + std::string(": ") + driver.failure());
    session.Check(error, driver.step());
}

}  // namespace kmctl
