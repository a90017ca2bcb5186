#pragma once

// The meeting-summary commands: request_meeting_summary asks the product's server for
// a summary of a meeting (or records the request for the sync worker while the meeting
// is not fully uploaded); refresh_meeting_summary reads the server's progress. Both take
// the engine (for its store), the account service and the sync service, and reply the
// meeting's SummaryStatus.

namespace qx::desktop {

class CommandDispatcher;

// Installs the bodies of the two commands.
void install_summary_commands(CommandDispatcher& dispatcher);

}  // namespace qx::desktop
