// The translation of a subtitle line: settled and tentative text, glossary terms and
// search matches.
import type { ReactNode } from "react";
import { shownTarget, wholeCharacterBoundary } from "../../state";
import type { GlossaryHit, Segment } from "../../runtime";

export interface TextPiece {
  text: string;
  /** The glossary term this piece is, or null. */
  termId: string | null;
  /** Not settled yet: after the part of a partial line that no longer changes. */
  tentative: boolean;
}

/** Hits inside the text, by start; a hit overlapping an earlier kept one is dropped. */
export function usableHits(hits: readonly GlossaryHit[], length: number): GlossaryHit[] {
  const inside = hits.filter(
    (hit) => Number.isInteger(hit.start) && Number.isInteger(hit.end) && hit.start >= 0 && hit.start < hit.end && hit.end <= length,
  );
  inside.sort((a, b) => a.start - b.start);
  const kept: GlossaryHit[] = [];
  for (const hit of inside) {
    const last = kept.at(-1);
    if (last === undefined || hit.start >= last.end) kept.push(hit);
  }
  return kept;
}

/**
 * Cuts the shown translation at the glossary hits and at the stable boundary (partial
 * lines only; offsets in UTF-16 code units, the boundary never inside a character).
 */
export function segmentPieces(segment: Segment, stableLength: number | undefined): TextPiece[] {
  const text = shownTarget(segment);
  const hits = usableHits(segment.glossaryHits, text.length);
  const boundary =
    segment.stability === "final" ? null : wholeCharacterBoundary(text, Math.min(text.length, Math.max(0, stableLength ?? 0)));

  const cuts = new Set([0, text.length]);
  for (const hit of hits) {
    cuts.add(hit.start);
    cuts.add(hit.end);
  }
  if (boundary !== null) cuts.add(boundary);
  const points = [...cuts].sort((a, b) => a - b);

  const pieces: TextPiece[] = [];
  for (let i = 0; i + 1 < points.length; i += 1) {
    const start = points[i] as number;
    const end = points[i + 1] as number;
    const hit = hits.find((h) => h.start <= start && end <= h.end);
    pieces.push({ text: text.slice(start, end), termId: hit?.termId ?? null, tentative: boundary !== null && start >= boundary });
  }
  return pieces;
}

/** The text with every case-insensitive occurrence of the trimmed query marked. */
export function highlightMatches(text: string, query: string | null | undefined): ReactNode[] {
  const wanted = (query ?? "").trim();
  if (wanted === "") return [text];
  const pattern = new RegExp(wanted.replace(/[.*+?^${}()|[\]\\]/g, "\\$&"), "giu");
  const out: ReactNode[] = [];
  let from = 0;
  for (const match of text.matchAll(pattern)) {
    if (match.index > from) out.push(text.slice(from, match.index));
    out.push(<mark key={match.index}>{match[0]}</mark>);
    from = match.index + match[0].length;
  }
  if (from < text.length) out.push(text.slice(from));
  return out;
}

export interface SegmentTextProps {
  segment: Segment;
  /** The settled length of a partial line (from the session store). */
  stableLength?: number;
  query?: string | null;
  className?: string;
}

export function SegmentText({ segment, stableLength, query, className }: SegmentTextProps) {
  return (
    <span
      className={["segment-text", className].filter(Boolean).join(" ")}
      data-stability={segment.stability}
      data-polished={segment.polishedTarget !== null}
    >
      {segmentPieces(segment, stableLength).map((piece, i) => {
        const content = highlightMatches(piece.text, query);
        const classes = [piece.termId !== null ? "glossary-term" : null, piece.tentative ? "tentative" : null].filter(Boolean).join(" ");
        return (
          <span key={i} className={classes === "" ? undefined : classes} data-term-id={piece.termId ?? undefined}>
            {content}
          </span>
        );
      })}
    </span>
  );
}
