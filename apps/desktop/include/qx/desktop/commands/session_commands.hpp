#pragma once

// The commands that drive the one translation session: start_session, stop_session,
// pause_session, resume_session, set_channel and set_languages. Each is a thin task
// body over the engine; start_session first asks the updater's gate whether a
// mandatory update must be installed.

namespace qx::desktop {

class CommandDispatcher;

// Installs the six bodies.
void install_session_commands(CommandDispatcher& dispatcher);

}  // namespace qx::desktop
