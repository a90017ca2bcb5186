// The meetings saved on this computer, grouped by day and searchable, read through a
// paged window.
import { useCallback, useEffect, useRef, useState } from "react";
import { Link } from "react-router";
import { translate } from "../../i18n";
import { listMeetings, type MeetingSummary } from "../../runtime";
import { errorText } from "../../state";
import { languagePairText } from "../shared/languages";
import { listDate, minutesText, useNow } from "../shared/time";
import { appliedSearch, groupMeetings, summaryBadge } from "./model";
import { ListEdge, usePagedWindow, useScrollAnchor } from "./PagedList";
import { hasAfter, hasBefore, meetingListLimits, type PageRequest } from "./pagedWindow";
import "./meetings.css";

/** How long typing must pause before a search applies, in milliseconds. */
export const searchDelayMs = 250;

/** `text` once it has stayed the same for `delayMs`. */
export function useSettledValue<T>(text: T, delayMs = searchDelayMs): T {
  const [settled, setSettled] = useState(text);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(text), delayMs);
    return () => clearTimeout(timer);
  }, [text, delayMs]);
  return settled;
}

/** The meta line of a meeting: app, date, duration and languages. */
export function meetingMeta(m: MeetingSummary, now: number, key: "meetings.meta" | "transcript.meta", extra: Record<string, string> = {}): string {
  return translate(key, {
    app: m.appName,
    date: listDate(m.startedAtUnixMs, now),
    duration: minutesText(m.durationMs),
    languages: languagePairText(m.languages),
    ...extra,
  });
}

/** A search box whose text applies after typing pauses (see `useSettledValue`). */
export function SearchField({ className, label, placeholder, value, onChange }: { className: string; label: string; placeholder: string; value: string; onChange(text: string): void }) {
  return <input type="search" className={className} aria-label={label} placeholder={placeholder} value={value} onChange={(e) => onChange(e.target.value)} />;
}

export function SummaryBadge({ meeting }: { meeting: MeetingSummary }) {
  const badge = summaryBadge(meeting.summaryState);
  if (badge === null) return null;
  return (
    <span className="summary-badge" data-badge={badge}>
      {badge === "generating" && <span className="spinner" aria-hidden="true" />}
      {translate(`summary.list.${badge}`)}
    </span>
  );
}

export function MeetingsView() {
  const [text, setText] = useState("");
  const search = appliedSearch(useSettledValue(text));
  const now = useNow(60_000);
  const list = useRef<HTMLDivElement>(null);
  const note = useRef<() => void>(() => {});
  const fetch = useCallback((page: PageRequest) => listMeetings({ ...page, search }), [search]);
  const handle = usePagedWindow<MeetingSummary>(fetch, meetingListLimits, search ?? "", () => note.current());
  note.current = useScrollAnchor(list, handle.window.items);
  const w = handle.window;
  const groups = groupMeetings(w.items, now, hasBefore(w), hasAfter(w));

  return (
    <div className="meetings-view" data-testid="meetings-view">
      <header className="meetings-header">
        <div>
          <h1>{translate("meetings.title")}</h1>
          <p className="muted">{translate("meetings.subtitle")}</p>
        </div>
        <SearchField className="meetings-search" label={translate("meetings.searchLabel")} placeholder={translate("meetings.searchPlaceholder")} value={text} onChange={setText} />
      </header>
      {!w.ready && w.status === "error" ? (
        <div className="inline-notice" data-tone="error" role="alert">
          <span>{w.error === null ? translate("common.loadFailed") : errorText(w.error)}</span>
          <button type="button" onClick={handle.retry}>
            {translate("common.retry")}
          </button>
        </div>
      ) : w.ready && w.total === 0 ? (
        <p className="meetings-empty muted">{translate(search === null ? "meetings.empty" : "meetings.noResults")}</p>
      ) : (
        <div className="meetings-list" ref={list}>
          <ListEdge side="before" handle={handle} />
          {groups.map((g) => (
            <section key={g.group} className="meetings-group" data-group={g.group}>
              <h2>
                {translate(`meetings.groups.${g.group}`)}
                {g.count !== null && <span className="meetings-count">{g.count}</span>}
              </h2>
              {g.items.map((m) => (
                <Link key={m.id} to={`/meetings/${encodeURIComponent(m.id)}`} className="meeting-row" data-key={m.id}>
                  <span className="meeting-row-main">
                    <span className="meeting-row-title">{m.title}</span>
                    {m.headline !== null && <span className="meeting-row-headline">{m.headline}</span>}
                    <span className="meeting-row-meta muted">{meetingMeta(m, now, "meetings.meta")}</span>
                  </span>
                  <SummaryBadge meeting={m} />
                </Link>
              ))}
            </section>
          ))}
          {w.ready && <ListEdge side="after" handle={handle} />}
        </div>
      )}
    </div>
  );
}
