// What the meetings list and a meeting's page show that needs no drawing: day groups,
// summary badges, speaker names, the transcript's view modes and jumping to a time.
import { translate } from "../../i18n";
import type { Language, MeetingDetail, MeetingSummary, Segment, SummaryState } from "../../runtime";
import { calendarDaysBetween } from "../shared/time";

export type DayGroup = "today" | "yesterday" | "week" | "earlier";
const groupOrder: readonly DayGroup[] = ["today", "yesterday", "week", "earlier"];

export function dayGroup(startedAtUnixMs: number, now: number): DayGroup {
  const days = calendarDaysBetween(startedAtUnixMs, now);
  if (days <= 0) return "today";
  if (days === 1) return "yesterday";
  return days < 7 ? "week" : "earlier";
}

export interface MeetingGroup {
  group: DayGroup;
  items: MeetingSummary[];
  /** The count shown after the title; null while more of the group may lie outside the window. */
  count: number | null;
}

/**
 * The held meetings by day, in group order, empty groups left out. The first group's count
 * is hidden while earlier items can be loaded, the last group's while later ones can.
 */
export function groupMeetings(items: readonly MeetingSummary[], now: number, moreBefore: boolean, moreAfter: boolean): MeetingGroup[] {
  const byGroup = new Map<DayGroup, MeetingSummary[]>();
  for (const item of items) {
    const group = dayGroup(item.startedAtUnixMs, now);
    byGroup.set(group, [...(byGroup.get(group) ?? []), item]);
  }
  const groups = groupOrder.filter((g) => byGroup.has(g)).map((group) => ({ group, items: byGroup.get(group) as MeetingSummary[], count: null as number | null }));
  groups.forEach((g, i) => {
    const partial = (i === 0 && moreBefore) || (i === groups.length - 1 && moreAfter);
    g.count = partial ? null : g.items.length;
  });
  return groups;
}

export type SummaryBadge = "ready" | "generating" | "skipped" | "failed";

export function summaryBadge(state: SummaryState): SummaryBadge | null {
  switch (state) {
    case "ready":
      return "ready";
    case "pending":
    case "running":
      return "generating";
    case "skipped":
      return "skipped";
    case "failed":
      return "failed";
    default:
      return null;
  }
}

/** The trimmed search text, or null when nothing is left. */
export function appliedSearch(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

/**
 * A meeting speaker's name: the user's own as `meText`, others by label, else "Speaker n"
 * numbered among the speakers that are neither the user nor "unknown" (1 when not found).
 */
export function meetingSpeakerName(key: string | null, speakers: MeetingDetail["speakers"], meText = translate("transcript.me")): string {
  const speaker = speakers.find((s) => s.key === key);
  if (speaker?.me === true) return meText;
  if (speaker?.label != null && speaker.label !== "") return speaker.label;
  const others = speakers.filter((s) => !s.me && s.key !== "unknown").map((s) => s.key);
  const at = key === null ? -1 : others.indexOf(key);
  return translate("session.speakerFallback", { n: at < 0 ? 1 : at + 1 });
}

/** The key of the speaker of a transcript line; the user's own lines belong to the user's speaker. */
export function segmentSpeakerKey(segment: Segment, speakers: MeetingDetail["speakers"]): string | null {
  if (segment.stream === "me") return speakers.find((s) => s.me)?.key ?? segment.speaker?.id ?? null;
  return segment.speaker?.id ?? null;
}

export type TranscriptView = "bilingual" | Language;

/** Which of a line's texts a single-language view shows. */
export function singleLanguageText(segment: Segment, view: Language): "source" | "target" {
  return segment.sourceLang === view ? "source" : "target";
}

/**
 * Reads the `at` query: a number, as whole milliseconds from 0 to the largest integer a
 * number holds exactly (lines start at whole milliseconds, and the transcript command
 * reads a whole number); one past either end, infinite ones included, goes to that end;
 * what is not a number gives null.
 */
export function jumpTarget(value: string | null): number | null {
  if (value === null || value.trim() === "") return null;
  const at = Number(value);
  return Number.isNaN(at) ? null : Math.min(Math.max(Math.round(at), 0), Number.MAX_SAFE_INTEGER);
}

/**
 * Where a jump to `at` lands among the held lines (in time order): the first line that
 * starts at `at` or later, the last line when every line starts before it, -1 when none
 * is held.
 */
export function jumpLanding(items: readonly Segment[], at: number): number {
  const index = items.findIndex((s) => s.startMs >= at);
  return index >= 0 ? index : items.length - 1;
}
