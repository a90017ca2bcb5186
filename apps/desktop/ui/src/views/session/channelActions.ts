// The actions that steer the running session from the live view and the overlay.
// Every failure becomes an error notice.
import {
  pauseSession,
  resumeSession,
  setChannel,
  setOriginalVolume as sendOriginalVolume,
  stopSession,
  type ChannelState,
  type SpeakMode,
} from "../../runtime";
import { reportError, sessionStore, settingsStore } from "../../state";

/** How long the volume must rest before it is sent, in milliseconds. */
export const volumeDebounceMs = 120;

const unchanged = { subtitles: null, listen: null, speakMode: null } as const;

async function run(action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
  } catch (failure) {
    reportError(failure);
  }
}

function channels(): ChannelState | null {
  return sessionStore.getState().state?.channels ?? null;
}

export function toggleListen(): Promise<void> {
  const listen = !(channels()?.listen ?? false);
  return run(() => setChannel({ ...unchanged, listen }));
}

/** The mode Speak turns on in: always on when that is the default, else hold to talk. */
export function speakModeWhenTurnedOn(): SpeakMode {
  return settingsStore.getState().settings?.defaultChannels.speakMode === "continuous" ? "continuous" : "pushToTalk";
}

export function toggleSpeak(): Promise<void> {
  const current = channels()?.speakMode ?? "off";
  return setSpeakMode(current === "off" ? speakModeWhenTurnedOn() : "off");
}

export function setSpeakMode(speakMode: SpeakMode): Promise<void> {
  return run(() => setChannel({ ...unchanged, speakMode }));
}

export function setSubtitles(subtitles: boolean): Promise<void> {
  return run(() => setChannel({ ...unchanged, subtitles }));
}

export function toggleMute(): Promise<void> {
  const micMuted = !(channels()?.micMuted ?? false);
  return run(() => setChannel({ ...unchanged, micMuted }));
}

export function endSession(): Promise<void> {
  return run(stopSession);
}

export function togglePause(): Promise<void> {
  const paused = sessionStore.getState().state?.status === "paused";
  return run(paused ? resumeSession : pauseSession);
}

// One pending volume per page, whichever view set it last.
let volumeTimer: ReturnType<typeof setTimeout> | null = null;

/**
 * Shows the volume at once in every view (through the session store) and sends it once
 * the slider has rested for `volumeDebounceMs`.
 */
export function setOriginalVolume(percent: number): void {
  sessionStore.setState((s) =>
    s.state === null ? {} : { state: { ...s.state, channels: { ...s.state.channels, originalVolumePercent: percent } } },
  );
  if (volumeTimer !== null) clearTimeout(volumeTimer);
  volumeTimer = setTimeout(() => {
    volumeTimer = null;
    void run(() => sendOriginalVolume(percent));
  }, volumeDebounceMs);
}
