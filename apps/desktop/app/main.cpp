// The process entry of qx-desktop: everything happens in run().
#include "desktop_app.hpp"

int main(int argc, char** argv) { return qx::desktop::run(argc, argv); }
