// Loads the SDK from each folder named on the command line in turn (from a null folder
// without any) and prints the bridge's status and last error per call:
// "<status> <text>". The loader tests run it from folders they lay out, since the
// bridge trusts only the frameworks folder beside the executable.

#include <cstdio>

#include "qx/aoq/qxaq.h"

namespace {

void load(const char* dir) {
    const int32_t status = qxaq_load(dir);
    char* text = status != 0 ? qxaq_last_error_message() : nullptr;
    std::printf("%d %s\n", status, text != nullptr ? text : "");
    qxaq_string_free(text);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) load(nullptr);
    for (int i = 1; i < argc; ++i) load(argv[i]);
    return 0;
}
