// What the channel lights and the delay readout show.
import { translate } from "../../i18n";
import type { ChannelState, LanguagePair, SessionStatus } from "../../runtime";
import { hasSpeech } from "../shared/languages";
import { secondsText } from "../shared/time";

export type ListenLight = "on" | "off";
export type SpeakLight = "on" | "armed" | "off";

export interface ChannelLights {
  listen: ListenLight;
  speak: SpeakLight;
  /** The session is live. */
  running: boolean;
}

/**
 * Listen is on when it is set and the user's language can be spoken. Speak is off when
 * the meeting's language cannot be spoken or the mode is off; hold to talk is armed
 * until the key is held during a live session. Without languages the channels count as set.
 */
export function channelLights(channels: ChannelState, status: SessionStatus, languages: LanguagePair | null): ChannelLights {
  const running = status === "live";
  const listen = channels.listen && (languages === null || hasSpeech(languages.mine)) ? "on" : "off";
  let speak: SpeakLight;
  if ((languages !== null && !hasSpeech(languages.theirs)) || channels.speakMode === "off") speak = "off";
  else if (channels.speakMode === "continuous") speak = "on";
  else speak = channels.pushToTalkPressed && running ? "on" : "armed";
  return { listen, speak, running };
}

export interface LatencyView {
  /** "Delay 2.3 s". */
  text: string;
  /** Signal bars lit, 1 to 4. */
  bars: number;
  degraded: boolean;
}

/** The delay readout of a lag in milliseconds; null (hidden) while the lag is unknown. */
export function latencyView(lagMs: number | null | undefined): LatencyView | null {
  if (lagMs == null) return null;
  const bars = lagMs < 1500 ? 4 : lagMs < 3000 ? 3 : lagMs < 6000 ? 2 : 1;
  return { text: `${translate("session.latency")} ${secondsText(lagMs)}`, bars, degraded: lagMs >= 6000 };
}
