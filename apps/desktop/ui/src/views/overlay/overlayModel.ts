// What the subtitle overlay derives from the shared state: the text-size steps, the
// rows it shows, the status tone and the sizes that follow the text scale.
import type { Segment, SessionStatus } from "../../runtime";
import { shownTarget } from "../../state";

export type FontSizeStep = "small" | "medium" | "large";

/** The text scale each step stores. */
export const fontSizeSteps: Readonly<Record<FontSizeStep, number>> = { small: 0.9, medium: 1, large: 1.2 };

export const fontSizeStepOrder: readonly FontSizeStep[] = ["small", "medium", "large"];

/** How long the controls stay after the pointer leaves, when the settings give nothing. */
export const defaultAutoHideMs = 2000;

/** The push-to-talk key when the settings give none. */
export const defaultPushToTalkKey = "Alt+Space";

/** The step a stored scale shows as selected: below 0.95 small, above 1.1 large. */
export function fontSizeStep(scale: number): FontSizeStep {
  if (scale < 0.95) return "small";
  if (scale > 1.1) return "large";
  return "medium";
}

export type StatusTone = "idle" | "warning" | "ok" | "error";

const statusTones: Readonly<Record<SessionStatus, StatusTone>> = {
  idle: "idle",
  starting: "warning",
  live: "ok",
  paused: "warning",
  stopping: "idle",
  error: "error",
};

export function statusTone(status: SessionStatus): StatusTone {
  return statusTones[status];
}

export interface SubtitleRow {
  segment: Segment;
  /** The last row; the one before it is the previous row. */
  current: boolean;
  /** "…" follows the source for a partial line with source text. */
  sourceLine: string;
  /** Whether the translation is drawn. */
  showTarget: boolean;
  /** Whether the source is drawn under the translation. */
  showSource: boolean;
}

/**
 * The newest two lines, or only the newest while the alerts area takes room. The
 * translation shows when there is one or when there is no source to show instead; the
 * source shows under it on the current row, or on any row without a translation.
 */
export function subtitleRows(segments: readonly Segment[], alertsShown: boolean): SubtitleRow[] {
  const shown = segments.slice(alertsShown ? -1 : -2);
  return shown.map((segment, i) => {
    const current = i === shown.length - 1;
    const partial = segment.stability === "partial";
    const source = segment.sourceText;
    const showTarget = shownTarget(segment) !== "" || source === "";
    return {
      segment,
      current,
      sourceLine: partial && source !== "" ? `${source}…` : source,
      showTarget,
      showSource: (current || !showTarget) && source !== "",
    };
  });
}

/** The subtitle region's least height in pixels, so the window does not jump as lines come and go. */
export function regionMinHeight(scale: number, alertsShown: boolean): number {
  return alertsShown ? 47 * scale + 18 : 69 * scale + 26;
}
