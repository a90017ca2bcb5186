// qx-bundle-digest BUNDLE: prints the bundle's digest (bundle_digest.hpp). The build
// records the carried plug-in's digest with it; the installer compares against that.
#include <cstdio>

#include "qx/desktop/vmic/bundle_digest.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qx-bundle-digest BUNDLE\n");
        return 2;
    }
    auto digest = qx::desktop::bundle_digest(argv[1]);
    if (!digest) {
        std::fprintf(stderr, "qx-bundle-digest: %s\n", digest.error().c_str());
        return 1;
    }
    std::printf("%s\n", digest->c_str());
    return 0;
}
