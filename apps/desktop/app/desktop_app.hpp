#pragma once

namespace qx::desktop {

// Builds the application, runs its start-up once the windows can exist, and runs the
// event loop on the calling (main) thread until the application quits. Returns the
// process's exit status: 1 when the application cannot be built, else the loop's code.
// A second launch hands its arguments to the running instance and returns at once.
int run(int argc, char** argv);

}  // namespace qx::desktop
