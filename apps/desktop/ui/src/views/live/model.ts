// What the live view derives from the session: the stream's items, the speaker count,
// the glossary terms that came up, the page form and the rendered window of the stream.
import { translate } from "../../i18n";
import type { GlossaryTerm, Segment, SessionStatus, SpeakMode } from "../../runtime";
import { shownTarget, type ValueFold } from "../../state";
import { usableHits } from "../session/SegmentText";
import { languagePairText } from "../shared/languages";
import { speakerOrder } from "../shared/speakers";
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

/** The system lines in time order, as the stream places them. */
export function sortedLines(lines: readonly SystemLine[]): SystemLine[] {
  return [...lines].sort((a, b) => a.atMs - b.atMs);
}

/**
 * Goes through the stream's items in order without building them: `visit` gets each
 * item's position and its segment or line (the other null). Lines must be in time order.
 */
function forEachItem(
  segments: readonly Segment[],
  lines: readonly SystemLine[],
  visit: (index: number, segment: Segment | null, line: SystemLine | null) => void,
): void {
  let next = 0;
  let index = 0;
  for (const segment of segments) {
    while (next < lines.length && (lines[next] as SystemLine).atMs <= segment.startMs) {
      visit(index, null, lines[next] as SystemLine);
      index += 1;
      next += 1;
    }
    visit(index, segment, null);
    index += 1;
  }
  for (; next < lines.length; next += 1) {
    visit(index, null, lines[next] as SystemLine);
    index += 1;
  }
}

const itemOf = (segment: Segment | null, line: SystemLine | null): StreamItem =>
  segment !== null ? { kind: "segment", key: segment.id, segment } : { kind: "system", key: (line as SystemLine).id, line: line as SystemLine };

/** The part of the stream that is drawn, with where it starts among all the items. */
export interface StreamWindow {
  /** The position of the first drawn item among all the items. */
  start: number;
  /** How many items the whole stream has. */
  total: number;
  /** The drawn items: from `start` to the end. */
  items: StreamItem[];
  /** The key of the item `streamWindow` items before `start` (or the first); null when `start` is 0. */
  earlierKey: string | null;
}

/**
 * The drawn part of `streamItems(segments, lines)` (lines in time order), built without
 * the items before it: the last `streamWindow` items while following (no anchor); else
 * from the anchor item on, or from the first item when the anchor has left the list.
 */
export function streamWindowItems(segments: readonly Segment[], lines: readonly SystemLine[], anchorKey: string | null): StreamWindow {
  const total = segments.length + lines.length;
  let start = Math.max(0, total - streamWindow);
  if (anchorKey !== null) {
    let at = -1;
    forEachItem(segments, lines, (index, segment, line) => {
      if (at < 0 && (segment !== null ? segment.id : (line as SystemLine).id) === anchorKey) at = index;
    });
    start = at < 0 ? 0 : at;
  }
  const earlier = Math.max(0, start - streamWindow);
  let earlierKey: string | null = null;
  const items: StreamItem[] = [];
  forEachItem(segments, lines, (index, segment, line) => {
    if (index === earlier && start > 0) earlierKey = segment !== null ? segment.id : (line as SystemLine).id;
    if (index >= start) items.push(itemOf(segment, line));
  });
  return { start, total, items, earlierKey };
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

/** `speakerCount` kept as the lines come and go. */
export class SpeakerTally implements ValueFold<number> {
  private readonly ids = new Map<string, number>();
  private anonymous = 0;
  private own = 0;

  reset(segments: readonly Segment[]): void {
    this.ids.clear();
    this.anonymous = 0;
    this.own = 0;
    for (const segment of segments) this.add(segment);
  }
  add(segment: Segment): void {
    this.step(segment, 1);
  }
  remove(segment: Segment): void {
    this.step(segment, -1);
  }
  value(): number {
    return this.ids.size + (this.anonymous > 0 && this.ids.size === 0 ? 1 : 0) + (this.own > 0 ? 1 : 0);
  }
  private step(segment: Segment, by: 1 | -1): void {
    if (segment.stream === "me") this.own += by;
    else if (segment.speaker === null) this.anonymous += by;
    else {
      const n = (this.ids.get(segment.speaker.id) ?? 0) + by;
      if (n > 0) this.ids.set(segment.speaker.id, n);
      else this.ids.delete(segment.speaker.id);
    }
  }
}

/** `termCounts` kept as the lines come and go; the same list until a count changes. */
export class TermTally implements ValueFold<TermCount[]> {
  // Terms keep their place once seen (a count that falls to 0 stays, unlisted), so that
  // ties stay in the order the terms were first seen.
  private readonly counts = new Map<string, number>();
  private listed: TermCount[] | null = null;

  reset(segments: readonly Segment[]): void {
    this.counts.clear();
    this.listed = null;
    for (const segment of segments) this.add(segment);
  }
  add(segment: Segment): void {
    this.step(segment, 1);
  }
  remove(segment: Segment): void {
    this.step(segment, -1);
  }
  value(): TermCount[] {
    this.listed ??= [...this.counts]
      .filter(([, count]) => count > 0)
      .map(([termId, count]) => ({ termId, count }))
      .sort((a, b) => b.count - a.count);
    return this.listed;
  }
  private step(segment: Segment, by: 1 | -1): void {
    for (const hit of usableHits(segment.glossaryHits, shownTarget(segment).length)) {
      this.counts.set(hit.termId, (this.counts.get(hit.termId) ?? 0) + by);
      this.listed = null;
    }
  }
}

/**
 * The speakers' numbers, kept as the lines come and go: the value lists the speaker ids
 * by number (index 0 is "Speaker 1"), null for a number no held line's speaker has. A
 * speaker keeps its number while it has held lines, however its first lines scroll away
 * or where a newer version of a line puts it; a new speaker takes the lowest free number;
 * a speaker whose last held line leaves gives its number up. A new list numbers its
 * speakers by first appearance.
 */
export class SpeakerOrderFold implements ValueFold<readonly (string | null)[]> {
  private readonly counts = new Map<string, number>();
  private numbers: (string | null)[] = [];
  private order: readonly (string | null)[] | null = null;

  reset(segments: readonly Segment[]): void {
    this.counts.clear();
    this.numbers = speakerOrder(segments);
    for (const segment of segments) {
      if (segment.speaker !== null) this.counts.set(segment.speaker.id, (this.counts.get(segment.speaker.id) ?? 0) + 1);
    }
    this.order = null;
  }
  add(segment: Segment): void {
    this.step(segment, 1);
  }
  remove(segment: Segment): void {
    this.step(segment, -1);
  }
  replace(previous: Segment, next: Segment): void {
    if (previous.speaker?.id === next.speaker?.id) return;
    // The older version's speaker first: a new speaker that takes the line over from one
    // with no other line takes its number (the two differ, so neither's count passes 0
    // on the way for the other).
    this.step(previous, -1);
    this.step(next, 1);
  }
  value(): readonly (string | null)[] {
    this.order ??= [...this.numbers];
    return this.order;
  }
  private step(segment: Segment, by: 1 | -1): void {
    if (segment.speaker === null) return;
    const id = segment.speaker.id;
    const n = (this.counts.get(id) ?? 0) + by;
    if (n > 0) this.counts.set(id, n);
    else this.counts.delete(id);
    if (by === 1 && n === 1) {
      const free = this.numbers.indexOf(null);
      if (free < 0) this.numbers.push(id);
      else this.numbers[free] = id;
      this.order = null;
    } else if (n <= 0) {
      const at = this.numbers.indexOf(id);
      if (at >= 0) this.numbers[at] = null;
      while (this.numbers.length > 0 && this.numbers[this.numbers.length - 1] === null) this.numbers.pop();
      this.order = null;
    }
  }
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
