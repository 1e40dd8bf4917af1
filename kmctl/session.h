// Session: what every kmctl command works with — the client library's device
// (the daemon with --connect, else the state directory's), a typed client
// over it, and the output mode (JSON or text).
#ifndef KMCTL_SESSION_H_
#define KMCTL_SESSION_H_

#include <stdint.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <keymaster/android_keymaster_messages.h>

#include "client.h"
#include "io.h"
#include "transport.h"

namespace kmctl {

struct GlobalOptions {
    std::string state_dir;
    std::string key_dir;  // empty: the state directory's (key_store.h)
    std::string gvb_file;
    std::string connect;
    bool embedded = false;  // the TA in this process, never a daemon started on demand
    bool json = false;
};

// A keymaster error of a command: exit status 1.
struct KeymasterFailure : std::runtime_error {
    KeymasterFailure(keymaster_error_t code, const std::string& step)
        : std::runtime_error(step), error(code) {}
    keymaster_error_t error;
};

class Session {
  public:
    explicit Session(const GlobalOptions& options) : options_(options) {}
    // Connects or starts the local TA on first use.
    okm::Client& client();
    // Whether the commands go to a daemon (--connect, or the one serving
    // the state directory) rather than to a TA in this process. Known after
    // client().
    bool served() const { return served_; }
    // The daemon's socket when served(); known after client().
    const std::string& socket() const { return socket_; }
    bool json() const { return options_.json; }
    const GlobalOptions& options() const { return options_; }
    okm::Transport* transport() {
        client();
        return transport_.get();
    }

    // Throws KeymasterFailure (or RuntimeFailure when no response came back)
    // unless error is KM_ERROR_OK. `step` names what was being done.
    void Check(keymaster_error_t error, const std::string& step);

    // Status lines ("Key blob written to ...") on standard error, and data
    // (a listing asked for) on standard output; both suppressed in JSON
    // mode, where standard output carries the JSON document only.
    void Say(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Print(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The JSON document printed at the end in JSON mode.
    nlohmann::json& result() { return result_; }

  private:
    GlobalOptions options_;
    bool served_ = false;
    std::string socket_;
    std::shared_ptr<okm::Transport> transport_;
    std::unique_ptr<okm::Client> client_;
    nlohmann::json result_ = nlohmann::json::object();
};

// Text and JSON forms of an authorization list: tag and value names.
std::string ParamValueText(const keymaster_key_param_t& param);
nlohmann::json AuthSetJson(const keymaster::AuthorizationSet& set);
// As data (standard output) or, with `status`, as status lines.
void PrintAuthSet(Session& session, const char* title, const keymaster::AuthorizationSet& set,
                  bool status = false);

}  // namespace kmctl

#endif  // KMCTL_SESSION_H_
