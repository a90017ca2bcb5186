// Who said a line.
import { translate } from "../../i18n";
import type { Segment } from "../../runtime";

/** The distinct speaker ids of the lines, in order of first appearance. */
export function speakerOrder(segments: readonly Segment[]): string[] {
  const seen = new Set<string>();
  for (const segment of segments) {
    if (segment.speaker !== null) seen.add(segment.speaker.id);
  }
  return [...seen];
}

/**
 * The user's own lines show `youText`; others the speaker's label, else "Speaker n" with
 * n the speaker's place in `order` from 1 (1 when the line has no speaker or no place).
 * `order` lists speaker ids by number, null where a number is free.
 */
export function speakerLabel(segment: Segment, order: readonly (string | null)[], youText = translate("session.you")): string {
  if (segment.stream === "me") return youText;
  const speaker = segment.speaker;
  if (speaker?.label != null && speaker.label !== "") return speaker.label;
  const at = speaker === null ? -1 : order.indexOf(speaker.id);
  return translate("session.speakerFallback", { n: at < 0 ? 1 : at + 1 });
}
