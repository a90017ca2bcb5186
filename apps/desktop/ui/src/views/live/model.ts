// What the live view derives from the session: the stream's items, the speaker count,
// the glossary terms that came up, the page form and the rendered window of the stream.
import { translate } from "../../i18n";
import type { GlossaryTerm, Segment, SessionStatus, SpeakMode } from "../../runtime";
import { shownTarget } from "../../state";
import { usableHits } from "../session/SegmentText";
import { languagePairText } from "../shared/languages";
import type { SystemLine } from "./systemLines";

/** How many items the stream draws at a time. */
export const streamWindow = 150;

/** Below this distance (px) between the content's bottom and the view's bottom the stream follows the latest. */
export const followThresholdPx = 48;

/** Width of the notes panel beside the stream in the wide form, in pixels. */
export const notesWidthPx = 288;

export type PageForm = "narrow" | "medium" | "wide";

/** The form of a live page `width` pixels wide. */
export function pageForm(width: number): PageForm {
  if (width < 560) return "narrow";
  if (width < 800) return "medium";
  return "wide";
}

export type StreamItem = { kind: "segment"; key: string; segment: Segment } | { kind: "system"; key: string; line: SystemLine };

/**
 * The segments with the system lines merged in: before each segment the lines not yet
 * placed whose time is at or before the segment's start; the rest after the last segment.
 */
export function streamItems(segments: readonly Segment[], lines: readonly SystemLine[]): StreamItem[] {
  const pending = [...lines].sort((a, b) => a.atMs - b.atMs);
  const items: StreamItem[] = [];
  let next = 0;
  for (const segment of segments) {
    while (next < pending.length && (pending[next] as SystemLine).atMs <= segment.startMs) {
      const line = pending[next] as SystemLine;
      items.push({ kind: "system", key: line.id, line });
      next += 1;
    }
    items.push({ kind: "segment", key: segment.id, segment });
  }
  for (; next < pending.length; next += 1) {
    const line = pending[next] as SystemLine;
    items.push({ kind: "system", key: line.id, line });
  }
  return items;
}

/**
 * The distinct speakers: the others' speaker ids, one more for the others' lines without
 * a speaker when no id was seen, and one more when any line is the user's own.
 */
export function speakerCount(segments: readonly Segment[]): number {
  const ids = new Set<string>();
  let anonymous = false;
  let own = false;
  for (const segment of segments) {
    if (segment.stream === "me") own = true;
    else if (segment.speaker === null) anonymous = true;
    else ids.add(segment.speaker.id);
  }
  return ids.size + (anonymous && ids.size === 0 ? 1 : 0) + (own ? 1 : 0);
}

export interface TermCount {
  termId: string;
  count: number;
}

/** The usable glossary hits of all lines, counted per term, most frequent first (ties: first seen first). */
export function termCounts(segments: readonly Segment[]): TermCount[] {
  const counts = new Map<string, number>();
  for (const segment of segments) {
    for (const hit of usableHits(segment.glossaryHits, shownTarget(segment).length)) {
      counts.set(hit.termId, (counts.get(hit.termId) ?? 0) + 1);
    }
  }
  return [...counts].map(([termId, count]) => ({ termId, count })).sort((a, b) => b.count - a.count);
}

/** A term as the notes list it: its source, " → " and its target, or the source alone. */
export function termLabel(term: Pick<GlossaryTerm, "source" | "target">): string {
  return term.target === null || term.target === "" ? term.source : `${term.source} → ${term.target}`;
}

/** The status dot's colour for a session status. */
export function statusTone(status: SessionStatus): "idle" | "warning" | "ok" | "error" {
  switch (status) {
    case "live":
      return "ok";
    case "starting":
    case "paused":
      return "warning";
    case "error":
      return "error";
    default:
      return "idle";
  }
}

/**
 * The mode a click on Speak sets: off when Speak is on; else the last mode other than
 * off used on this page, else hold to talk when that is the default, else always on.
 */
export function speakClickMode(current: SpeakMode, lastUsed: SpeakMode | null, defaultMode: SpeakMode | undefined): SpeakMode {
  if (current !== "off") return "off";
  if (lastUsed !== null && lastUsed !== "off") return lastUsed;
  return defaultMode === "pushToTalk" ? "pushToTalk" : "continuous";
}

/** The text of a system line. */
export function systemLineText(line: SystemLine): string {
  const event = line.event;
  switch (event.kind) {
    case "paused":
      return translate("live.system.paused");
    case "resumed":
      return translate("live.system.resumed");
    case "speakMode":
      return event.mode === "off"
        ? translate("live.system.speakOff")
        : translate("live.system.speakMode", { mode: translate(`channels.speak.modes.${event.mode}`) });
    case "listen":
      return translate(event.on ? "live.system.listenOn" : "live.system.listenOff");
    case "languages":
      return translate("live.system.languages", { pair: languagePairText(event.languages) });
  }
}

/**
 * Where the drawn part of the stream starts: the last `streamWindow` items while
 * following (no anchor); else the anchor item, or the first item when the anchor has
 * left the list.
 */
export function windowStart(items: readonly StreamItem[], anchorKey: string | null): number {
  if (anchorKey === null) return Math.max(0, items.length - streamWindow);
  const at = items.findIndex((item) => item.key === anchorKey);
  return at < 0 ? 0 : at;
}

/** The anchor that reveals up to `streamWindow` items before the current start. */
export function earlierAnchor(items: readonly StreamItem[], start: number): string | null {
  return items[Math.max(0, start - streamWindow)]?.key ?? null;
}
