// The AI notes of a meeting with their progress: the page form (ended page and summary
// page) shows every note; the column form (beside a meeting's transcript) clips them and
// links to the summary page.
import { useLayoutEffect, useRef, useState, type ReactNode } from "react";
import { Link } from "react-router";
import { translate } from "../../i18n";
import type { AiSummary, TranscriptLine } from "../../runtime";
import { errorText } from "../../state";
import { elapsedClock } from "../shared/time";
import { ownerName, todoDetail, type SummaryKind } from "./model";
import type { MeetingSummaryState } from "./useMeetingSummary";
import "./summary.css";
import { Icon, type IconName } from "../shared/Icon";

export type SummaryForm = "page" | "column";

export interface SummarySectionProps {
  meetingId: string;
  summary: MeetingSummaryState;
  form: SummaryForm;
}

const progressKeys = { generating: "summary.generating", uploading: "summary.uploading" } as const;
const progressNotes = {
  generating: { page: "summary.generatingNote", column: "summary.generatingShort" },
  uploading: { page: "summary.uploadingNote", column: "summary.uploadingShort" },
} as const;

export function SummarySection({ meetingId, summary, form }: SummarySectionProps) {
  const { view, requesting, request } = summary;
  if (view === null) return null;
  const kind = view.kind;
  return (
    <section className="summary-section" data-form={form} data-kind={kind} data-testid="summary-section" aria-labelledby={`summary-title-${form}`}>
      <div className="summary-head">
        <h2 id={`summary-title-${form}`}>{translate("summary.title")}</h2>
        {(kind === "generating" || kind === "uploading") && (
          <span className="summary-progress" role="status">
            <span className="spinner" aria-hidden="true" />
            {translate(progressKeys[kind])}
          </span>
        )}
        {kind === "failed" && (
          <span className="summary-failed-mark">
            <span aria-hidden="true">!</span> {translate("summary.failed")}
          </span>
        )}
        {kind === "ready" && view.canRequest && (
          <button
            type="button"
            className={form === "page" ? "link-button summary-regenerate" : "summary-regenerate compact"}
            data-action="regenerate"
            disabled={requesting}
            onClick={request}
            title={form === "column" ? translate("summary.regenerate") : undefined}
          >
            {form === "page" ? translate("summary.regenerate") : <Icon name="refresh" label={translate("summary.regenerate")} />}
          </button>
        )}
      </div>
      <SummaryBody meetingId={meetingId} summary={summary} form={form} kind={kind} />
      {view.requestError !== null && (
        <p className="inline-notice" data-tone="error" role="alert" data-testid="summary-request-error">
          {errorText({ code: view.requestError, message: "" })}
        </p>
      )}
    </section>
  );
}

function SummaryBody({ meetingId, summary, form, kind }: SummarySectionProps & { kind: SummaryKind }) {
  const { view, requesting, request } = summary;
  if (view === null) return null;
  switch (kind) {
    case "ready":
      if (view.notes === null) return null;
      return form === "page" ? (
        <Notes meetingId={meetingId} notes={view.notes} summary={summary} form="page" />
      ) : (
        <ClippedNotes meetingId={meetingId}>
          <Notes meetingId={meetingId} notes={view.notes} summary={summary} form="column" />
        </ClippedNotes>
      );
    case "generating":
    case "uploading":
      return (
        <div className="summary-waiting">
          <p className="muted">{translate(progressNotes[kind][form])}</p>
          <div className="summary-bars" aria-hidden="true">
            <span />
            <span />
            <span />
          </div>
        </div>
      );
    case "skipped":
      return (
        <div className="summary-message">
          <p>{translate("summary.skipped")}</p>
          <button type="button" data-action="generate" disabled={requesting || !view.canRequest} onClick={request}>
            {translate("summary.generate")}
          </button>
        </div>
      );
    case "failed":
      return (
        <div className="summary-message">
          <p>{translate("summary.failedBody")}</p>
          {view.canRequest && (
            <button type="button" data-action="retry" disabled={requesting} onClick={request}>
              {translate("summary.retry")}
            </button>
          )}
        </div>
      );
    case "offline":
      return (
        <p className="summary-message">
          <strong>{translate("summary.offline")}</strong> {translate("summary.offlineBody")}
        </p>
      );
    case "notSynced":
      return <p className="summary-message muted">{translate("summary.notSynced")}</p>;
    case "otherAccount":
      return <p className="summary-message muted">{translate("summary.otherAccount")}</p>;
    case "none":
      return <p className="summary-message muted">{translate("summary.none")}</p>;
  }
}

/** What takes the keyboard focus inside the clipped notes. */
const focusable = "a[href], button, input, select, textarea, [tabindex]";

/**
 * The column form's notes: a fixed height, faded at the bottom when they overflow, and a
 * link to all of them. What the clip cuts off is out of reach: its controls are inert, so
 * Tab passes them by instead of scrolling the box and hiding the notes' start.
 */
function ClippedNotes({ meetingId, children }: { meetingId: string; children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [overflows, setOverflows] = useState(false);
  useLayoutEffect(() => {
    const element = box.current;
    if (element === null) return;
    const measure = () => {
      setOverflows(element.scrollHeight > element.clientHeight + 1);
      const bottom = element.getBoundingClientRect().bottom;
      for (const control of element.querySelectorAll<HTMLElement>(focusable)) {
        control.inert = control.getBoundingClientRect().bottom > bottom + 0.5;
      }
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  });
  return (
    <>
      <div ref={box} className="summary-clip" data-overflows={overflows}>
        {children}
      </div>
      <Link className="summary-view-full" to={`/meetings/${encodeURIComponent(meetingId)}/summary`}>
        {translate("summary.viewFull")}
      </Link>
    </>
  );
}

/** Where in the transcript an item was said, as a link; an empty slot keeps the alignment when unknown. */
function JumpLink({ meetingId, line }: { meetingId: string; line: TranscriptLine | null }) {
  if (line === null) return <span className="summary-jump empty" aria-hidden="true" />;
  const time = elapsedClock(line.startMs);
  const label = translate("summary.jumpTo", { time });
  return (
    <Link className="summary-jump" to={`/meetings/${encodeURIComponent(meetingId)}?at=${line.startMs}`} aria-label={label} title={label}>
      {time}
    </Link>
  );
}

const statusMarks = { agreed: "check", open: "circle", disagreed: "close" } as const satisfies Record<string, IconName>;

function Notes({ meetingId, notes, summary, form }: { meetingId: string; notes: AiSummary; summary: MeetingSummaryState; form: SummaryForm }) {
  const openTodos = notes.actionItems.filter((item) => !summary.isDone(item.recapIndex, item.done)).length;
  return (
    <div className="summary-notes">
      {notes.overview.length > 0 && (
        <div className="summary-overview">
          {notes.overview.map((paragraph, i) => (
            <p key={i}>{paragraph}</p>
          ))}
        </div>
      )}
      {notes.decisions.length > 0 && (
        <NotesPart name="decisions" heading={translate("summary.decisions")}>
          {notes.decisions.map((decision, i) => (
            <li key={i} data-status={decision.status}>
              <span className="summary-status-mark" data-status={decision.status}>
                <Icon name={statusMarks[decision.status]} />
              </span>
              <span className="summary-item-text">
                {decision.text}
                {decision.status !== "agreed" && <span className="muted">{` · ${translate(`summary.status.${decision.status}`)}`}</span>}
              </span>
              <JumpLink meetingId={meetingId} line={decision.line} />
            </li>
          ))}
        </NotesPart>
      )}
      {notes.actionItems.length > 0 && (
        <NotesPart name="todos" heading={translate("summary.todos")} count={form === "column" ? openTodos : undefined}>
          {notes.actionItems.map((item, i) => {
            const done = summary.isDone(item.recapIndex, item.done);
            const detail = todoDetail(item);
            const recapIndex = item.recapIndex;
            return (
              <li key={i} data-done={done}>
                <input
                  type="checkbox"
                  className="summary-check"
                  checked={done}
                  disabled={recapIndex === null}
                  aria-label={item.task}
                  onChange={() => {
                    if (recapIndex !== null) summary.setDone(recapIndex, !done);
                  }}
                />
                <span className="summary-item-text">
                  <span className="summary-task">{item.task}</span>
                  {detail !== "" && <span className="summary-detail muted">{detail}</span>}
                </span>
                <JumpLink meetingId={meetingId} line={item.line} />
              </li>
            );
          })}
        </NotesPart>
      )}
      {notes.questions.length > 0 && (
        <NotesPart name="questions" heading={translate("summary.questions")}>
          {notes.questions.map((question, i) => (
            <li key={i}>
              <span className="summary-item-text">
                {question.text}
                {form === "column" && question.askedBy !== null && <span className="summary-detail muted">{ownerName(question.askedBy)}</span>}
              </span>
              <JumpLink meetingId={meetingId} line={question.line} />
            </li>
          ))}
        </NotesPart>
      )}
      {notes.chapters.length > 0 && (
        <NotesPart name="topics" heading={translate("summary.topics")}>
          {notes.chapters.map((chapter, i) => (
            <li key={i} className="summary-topic">
              <JumpLink meetingId={meetingId} line={chapter.line} />
              <span className="summary-item-text">
                <span className="summary-topic-title">{chapter.title}</span>
                {form === "page" && chapter.points.length > 0 && (
                  <ul className="summary-points">
                    {chapter.points.map((point, j) => (
                      <li key={j}>{point}</li>
                    ))}
                  </ul>
                )}
              </span>
            </li>
          ))}
        </NotesPart>
      )}
    </div>
  );
}

function NotesPart({ name, heading, count, children }: { name: string; heading: string; count?: number; children: ReactNode }) {
  return (
    <div className="summary-part" data-section={name}>
      <h3>
        {heading}
        {count !== undefined && <span className="summary-count">{count}</span>}
      </h3>
      <ul>{children}</ul>
    </div>
  );
}
