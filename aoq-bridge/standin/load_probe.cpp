// Loads the SDK from each folder named on the command line in turn (from a null folder
// without any) and prints the bridge's status and last error per call:
// "<status> <text>"; the word "connect" in place of a folder opens a session instead. The loader tests run it from folders they lay out, since the
// bridge trusts only the frameworks folder beside the executable.

#include <cstdio>
#include <cstring>

#include "qx/aoq/qxaq.h"

namespace {

void report(int32_t status) {
    char* text = status != 0 ? qxaq_last_error_message() : nullptr;
    std::printf("%d %s\n", status, text != nullptr ? text : "");
    qxaq_string_free(text);
}

void connect() {
    const QXAqRelayEndpoint relay{"relay", 1, 2, 0};
    QXAqConnectParams params{};
    params.token = "t";
    params.sid = "s";
    params.relays = &relay;
    params.relay_count = 1;
    params.work_dir = "/tmp";
    const QXAqCallbacks callbacks{};
    QXAqSession* session = nullptr;
    report(qxaq_session_connect(&params, &callbacks, &session));
    qxaq_session_destroy(session);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) report(qxaq_load(nullptr));
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "connect") == 0) {
            connect();
        } else {
            report(qxaq_load(argv[i]));
        }
    }
    return 0;
}
