// The page shown right after a meeting (mode "ended") and a meeting's notes page (mode
// "summary"): a header with the meeting's facts and the summary section in page form.
import { Link, useParams } from "react-router";
import { formatNumber, translate } from "../../i18n";
import type { MeetingDetail } from "../../runtime";
import { errorText, notify, reportError } from "../../state";
import { clockTime, relativeDate, useNow } from "../shared/time";
import { notesMarkdown } from "../summary/model";
import { SummarySection } from "../summary/SummarySection";
import { useMeetingSummary, type MeetingSummaryState } from "../summary/useMeetingSummary";
import { durationParts, statText, type StatValue } from "./model";
import "./ended.css";
import { Icon } from "../shared/Icon";

export type EndedPageMode = "ended" | "summary";

/** The page for the route's meeting id. */
export function EndedPage({ mode }: { mode: EndedPageMode }) {
  const { id = null } = useParams();
  return <MeetingNotesPage id={id} mode={mode} />;
}

export function MeetingNotesPage({ id, mode }: { id: string | null; mode: EndedPageMode }) {
  const summary = useMeetingSummary(id);
  const { data, error } = summary.meeting;
  const meetingPath = `/meetings/${encodeURIComponent(id ?? "")}`;
  const back = (
    <Link className="ended-back" to={mode === "ended" ? "/" : meetingPath}>
      <Icon name="chevronLeft" /> {translate("common.back")}
    </Link>
  );
  if (data === null && error === null) return <div className="ended-page" data-testid="ended-page" data-mode={mode} aria-busy="true" />;
  if (data === null) {
    return (
      <div className="ended-page" data-testid="ended-page" data-mode={mode}>
        <div className="ended-top">{back}</div>
        <div className="inline-notice" data-tone="error" role="alert">
          <strong>{translate("transcript.notFound")}</strong>
          <span>{error === null ? "" : errorText(error)}</span>
        </div>
      </div>
    );
  }
  const view = summary.view;
  const canCopy = view?.kind === "ready" && view.fromServer && view.notes !== null;
  return (
    <div className="ended-page" data-testid="ended-page" data-mode={mode}>
      <div className="ended-top">
        {back}
        <span className="ended-spacer" />
        {canCopy && (
          <button type="button" data-action="copy" onClick={() => void copyNotes(data, summary)}>
            {translate("summary.copy")}
          </button>
        )}
        {mode === "ended" && (
          <Link className="ended-record" to={meetingPath}>
            {translate("ended.viewRecord")}
          </Link>
        )}
      </div>
      <EndedHeader detail={data} />
      <SummarySection meetingId={data.summary.id} summary={summary} form="page" />
    </div>
  );
}

/** Writes the server's notes as Markdown to the clipboard and says so. */
async function copyNotes(detail: MeetingDetail, summary: MeetingSummaryState): Promise<void> {
  const notes = summary.view?.notes;
  if (notes == null) return;
  try {
    await navigator.clipboard.writeText(notesMarkdown(detail.summary.title, notes, summary.isDone));
    notify(translate("summary.copied"));
  } catch (failure) {
    reportError(failure);
  }
}

function EndedHeader({ detail }: { detail: MeetingDetail }) {
  const now = useNow(60_000);
  const { summary } = detail;
  const speakers = detail.speakers.length;
  return (
    <header className="ended-header">
      <p className="ended-meta">
        <span className="status-dot" data-state="idle" aria-hidden="true" />
        <span>
          {translate("ended.status")}
          {" · "}
          {summary.appName}
          {" · "}
          {relativeDate(summary.startedAtUnixMs, now, { alwaysTime: true })}
          {"–"}
          {clockTime(summary.startedAtUnixMs + summary.durationMs)}
        </span>
      </p>
      <h1 className="ended-title">{summary.title}</h1>
      <dl className="ended-stats">
        <Stat name="duration" label={translate("ended.duration")} parts={durationParts(summary.durationMs)} />
        <Stat name="lines" label={translate("ended.lines")} parts={[{ value: formatNumber(detail.segmentCount), unit: translate("ended.unitLines") }]} />
        {speakers > 0 && (
          <Stat name="speakers" label={translate("ended.speakers")} parts={[{ value: formatNumber(speakers), unit: translate("ended.unitSpeakers") }]} />
        )}
      </dl>
    </header>
  );
}

function Stat({ name, label, parts }: { name: string; label: string; parts: StatValue[] }) {
  return (
    <div className="ended-stat" data-stat={name}>
      <dt>{label}</dt>
      <dd aria-label={statText(parts)}>
        {parts.map((part, i) => (
          <span key={i} className="ended-stat-part">
            <span className="ended-stat-value">{part.value}</span>
            {part.unit !== "" && <span className="ended-stat-unit">{part.unit}</span>}
          </span>
        ))}
      </dd>
    </div>
  );
}
