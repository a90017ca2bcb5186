// The glossary view's rules without the page: language directions, filtering, the last
// use of a term, and turning a draft row into the record the application stores.
import { translate } from "../../i18n";
import type { GlossaryMode, GlossaryScope, GlossaryTerm, GlossaryTermInput, Language, Settings } from "../../runtime";
import { calendarDaysBetween, monthDay } from "../shared/time";

export interface Direction {
  sourceLang: Language;
  targetLang: Language;
}

export type OwnerTab = "all" | GlossaryScope;

export const ownerTabs: readonly OwnerTab[] = ["all", "team", "personal"];

/** How many rows show at first, and how many more each press of "show more" adds. */
export const pageSize = 100;

/** The two directions of the user's languages: theirs → mine first, then mine → theirs. */
export function glossaryDirections(settings: Settings | null): [Direction, Direction] {
  const theirs = settings?.languages.theirs ?? "en";
  const mine = settings?.languages.mine ?? "zh";
  return [
    { sourceLang: theirs, targetLang: mine },
    { sourceLang: mine, targetLang: theirs },
  ];
}

export interface FilteredTerms {
  /** Terms of the direction per owner tab. */
  counts: Record<OwnerTab, number>;
  /** Whether the direction has any term at all. */
  directionEmpty: boolean;
  /** The terms of the direction and tab that match the search, in the order they came. */
  matches: GlossaryTerm[];
}

export function filterTerms(terms: readonly GlossaryTerm[], direction: Direction, tab: OwnerTab, search: string): FilteredTerms {
  const inDirection = terms.filter((t) => t.sourceLang === direction.sourceLang && t.targetLang === direction.targetLang);
  const counts = {
    all: inDirection.length,
    team: inDirection.filter((t) => t.scope === "team").length,
    personal: inDirection.filter((t) => t.scope === "personal").length,
  };
  const query = search.trim().toLowerCase();
  const matches = inDirection.filter(
    (t) =>
      (tab === "all" || t.scope === tab) &&
      (query === "" || t.source.toLowerCase().includes(query) || (t.target ?? "").toLowerCase().includes(query)),
  );
  return { counts, directionEmpty: inDirection.length === 0, matches };
}

/** When a term was last used: never, today or yesterday with its count, else the month and day. */
export function lastHitText(term: Pick<GlossaryTerm, "lastHitUnixMs" | "hitCount">, now: number): string {
  if (term.lastHitUnixMs === null || term.hitCount === 0) return translate("glossary.neverHit");
  const days = calendarDaysBetween(term.lastHitUnixMs, now);
  if (days === 0) return translate("glossary.hitToday", { count: term.hitCount });
  if (days === 1) return translate("glossary.hitYesterday", { count: term.hitCount });
  return monthDay(term.lastHitUnixMs);
}

/** The row being edited. */
export interface Draft {
  /** Null for a new term. */
  id: string | null;
  source: string;
  /** Empty for none. */
  target: string;
  mode: GlossaryMode;
  scope: GlossaryScope;
}

export function newDraft(source: string, scope: GlossaryScope): Draft {
  return { id: null, source, target: "", mode: "translate", scope };
}

export function draftOf(term: GlossaryTerm): Draft {
  return { id: term.id, source: term.source, target: term.target ?? "", mode: term.mode, scope: term.scope };
}

/**
 * The record to store for a draft, or the field to fix first: an empty source, else a
 * translated term's empty target. A keep-as-is term is stored without a target whatever
 * was typed into it.
 */
export function draftInput(draft: Draft, direction: Direction): { input: GlossaryTermInput } | { fix: "source" | "target" } {
  const source = draft.source.trim();
  const target = draft.target.trim();
  if (source === "") return { fix: "source" };
  if (draft.mode === "translate" && target === "") return { fix: "target" };
  return {
    input: {
      id: draft.id,
      source,
      target: draft.mode === "keepOriginal" ? null : target,
      mode: draft.mode,
      scope: draft.scope,
      sourceLang: direction.sourceLang,
      targetLang: direction.targetLang,
    },
  };
}
