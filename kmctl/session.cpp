// Session: transport set-up, error checks and output.
#include "session.h"

#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "daemon_start.h"
#include "device.h"
#include "host_platform.h"
#include "names.h"

namespace kmctl {

// Opens the device on the first call and hands back the same client afterwards. client_ is set
// last, so a call that throws leaves it empty and the next call tries to open the device again.
okm::Client& Session::client() {
    if (client_) return *client_;
    okm::DeviceOptions device;
    device.socket = options_.connect;
    device.state_dir = options_.state_dir;
    device.gvb_file = options_.gvb_file;
    device.role = gfhost::InstanceRole::kCli;
    std::string error;
    device.embedded = options_.embedded;
    okm::DeviceRoute route;
    transport_ = okm::OpenDevice(device, &error, &route);
    served_ = route.served;
    socket_ = route.socket;
    if (route.started) {
        Say("kmctl: started a daemon for %s (its log: %s/%s; kmctl stop ends it)\n",
            gfhost::StateDir().c_str(), gfhost::StateDir().c_str(), okm::kDaemonLogName);
    }
    // Tested only after the route is recorded and announced, so a daemon that was started is
    // reported even when no transport came back.
    if (!transport_) throw RuntimeFailure(error);
    // The client gets a bare pointer while transport_ keeps ownership. transport_ is declared
    // before client_ and so is destroyed after it; keep that order.
    client_ = std::make_unique<okm::Client>(transport_.get());
    return *client_;
}

// Looks for the most specific explanation first: the transport's host error, then the client's
// failure text, and last the bare keymaster code. Any error other than KM_ERROR_OK ends in a
// throw. Both pointers are tested because they are empty until client() has succeeded.
void Session::Check(keymaster_error_t error, const std::string& step) {
    if (error == KM_ERROR_OK) return;
    // A TA that failed on its state directory (in this process, or the
    // daemon's): say what is wrong with which file instead of the TA's
    // unspecified error.
    const std::string state_error = transport_ ? transport_->TakeHostError() : std::string();
    if (!state_error.empty()) throw RuntimeFailure(step + ": " + state_error);
    if (client_ && !client_->failure().empty()) {
        throw RuntimeFailure(step + ": " + client_->failure());
    }
    throw KeymasterFailure(error, step);
}

void Session::Say(const char* format, ...) {
    if (options_.json) return;
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
}

void Session::Print(const char* format, ...) {
    if (options_.json) return;
    va_list ap;
    va_start(ap, format);
    vprintf(format, ap);
    va_end(ap);
}

std::string ParamValueText(const keymaster_key_param_t& p) {
    switch (keymaster_tag_get_type(p.tag)) {
        case KM_ENUM:
        case KM_ENUM_REP: return EnumValueName(p.tag, p.enumerated);
        case KM_UINT:
        case KM_UINT_REP: return std::to_string(p.integer);
        case KM_ULONG:
        case KM_ULONG_REP: return std::to_string(p.long_integer);
        case KM_DATE: {
            // The tag holds milliseconds, and the division drops the fraction: 1500 prints as
            // "1970-01-01T00:00:01Z (1500 ms)". The raw number is kept beside the date for that
            // reason, and it is all that shows when gmtime_r cannot convert the value and buf
            // stays empty.
            time_t secs = static_cast<time_t>(p.date_time / 1000);
            struct tm tm;
            char buf[40] = "";
            if (gmtime_r(&secs, &tm) != nullptr) strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%SZ", &tm);
            return std::string(buf) + " (" + std::to_string(p.date_time) + " ms)";
        }
        case KM_BOOL: return p.boolean ? "true" : "false";
        case KM_BIGNUM:
        case KM_BYTES: return Hex(p.blob.data, p.blob.data_length);
        default: return "";
    }
}

namespace {

bool Repeatable(keymaster_tag_t tag) {
    switch (keymaster_tag_get_type(tag)) {
        case KM_ENUM_REP:
        case KM_UINT_REP:
        case KM_ULONG_REP: return true;
        default: return false;
    }
}

// A value as JSON: numbers as numbers, enumerations by name (a number when
// unnamed), booleans as booleans, bytes as hex.
nlohmann::json ParamValueJson(const keymaster_key_param_t& p) {
    switch (keymaster_tag_get_type(p.tag)) {
        case KM_ENUM:
        case KM_ENUM_REP: {
            const std::string name = EnumValueName(p.tag, p.enumerated);
            // A value without a name may come back empty or as its own digits; both become a JSON
            // number, so 77 is written as 77 and not "77".
            if (name.empty() || name == std::to_string(p.enumerated)) return p.enumerated;
            return name;
        }
        case KM_UINT:
        case KM_UINT_REP: return p.integer;
        case KM_ULONG:
        case KM_ULONG_REP: return p.long_integer;
        // Stays in raw milliseconds, unlike the text form, which also shows a calendar date.
        case KM_DATE: return p.date_time;
        case KM_BOOL: return static_cast<bool>(p.boolean);
        case KM_BIGNUM:
        case KM_BYTES: return Hex(p.blob.data, p.blob.data_length);
        default: return nullptr;
    }
}

}  // namespace

// Purpose SIGN, an algorithm, then purpose VERIFY give two entries: the purpose tag with both
// names in its array, then the algorithm. A repeatable tag gets an array even for a single value,
// so readers can rely on its shape.
nlohmann::json AuthSetJson(const keymaster::AuthorizationSet& set) {
    nlohmann::json list = nlohmann::json::array();
    for (const keymaster_key_param_t& p : set) {
        if (!Repeatable(p.tag)) {
            list.push_back({{"tag", TagName(p.tag)}, {"value", ParamValueJson(p)}});
            continue;
        }
        // Every value of a repeatable tag in one array, where it first appears.
        const std::string name = TagName(p.tag);
        // Searched for again with each value, because push_back on the list may move its elements
        // and leave an older pointer dangling.
        nlohmann::json* entry = nullptr;
        for (nlohmann::json& e : list) {
            if (e["tag"] == name) entry = &e;
        }
        if (entry == nullptr) {
            list.push_back({{"tag", name}, {"value", nlohmann::json::array()}});
            entry = &list.back();
        }
        (*entry)["value"].push_back(ParamValueJson(p));
    }
    return list;
}

void PrintAuthSet(Session& session, const char* title, const keymaster::AuthorizationSet& set,
                  bool status) {
    // Text goes through "%s", so a percent sign in a title or value is not taken as a format. In
    // JSON mode both branches print nothing.
    auto line = [&](const std::string& text) {
        if (status) session.Say("%s\n", text.c_str());
        else session.Print("%s\n", text.c_str());
    };
    line(title);
    if (set.empty()) line("  (none)");
    for (const keymaster_key_param_t& p : set) {
        char buf[48];
        // Names are padded to 34 characters so that values line up; a longer name pushes its value
        // right, and snprintf cuts the whole prefix at 47 characters.
        snprintf(buf, sizeof(buf), "  %-34s ", TagName(p.tag).c_str());
        line(buf + ParamValueText(p));
    }
}

}  // namespace kmctl
