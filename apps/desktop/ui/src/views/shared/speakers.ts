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
 * The user's own lines show `youText`; others the speaker's label, else "Speaker n"
 * numbered by first appearance (1 when the line has no speaker).
 */
export function speakerLabel(segment: Segment, order: readonly string[], youText = translate("session.you")): string {
  if (segment.stream === "me") return youText;
  const speaker = segment.speaker;
  if (speaker?.label != null && speaker.label !== "") return speaker.label;
  const at = speaker === null ? -1 : order.indexOf(speaker.id);
  return translate("session.speakerFallback", { n: at < 0 ? 1 : at + 1 });
}
