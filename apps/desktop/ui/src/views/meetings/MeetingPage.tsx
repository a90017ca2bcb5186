// One saved meeting: its header with export and delete, the full bilingual transcript
// with search, a speaker filter and jumping to a time, and a side column with the notes
// and the glossary terms that came up.
import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { Link, useNavigate, useParams, useSearchParams } from "react-router";
import { translate } from "../../i18n";
import { deleteMeeting, exportMeeting, listMeetingSegments, type MeetingDetail, type Segment } from "../../runtime";
import { errorText, notify, reportError } from "../../state";
import { MenuButton } from "../live/MenuButton";
import { highlightMatches, SegmentText } from "../session/SegmentText";
import { Dialog } from "../shared/Dialog";
import { autonym } from "../shared/languages";
import { elapsedClock, useNow } from "../shared/time";
import { SummarySection } from "../summary/SummarySection";
import { useMeetingSummary, type MeetingSummaryState } from "../summary/useMeetingSummary";
import { meetingMeta, SearchField, useSettledValue } from "./MeetingsView";
import { appliedSearch, jumpLanding, jumpTarget, meetingSpeakerName, segmentSpeakerKey, singleLanguageText, type TranscriptView } from "./model";
import { ListEdge, usePagedWindow, useScrollAnchor } from "./PagedList";
import { hasBefore, transcriptLimits, type PageRequest } from "./pagedWindow";
import "./meetings.css";
import { Icon } from "../shared/Icon";

export function MeetingPage() {
  const id = useParams().id ?? "";
  const summary = useMeetingSummary(id);
  const { data, error } = summary.meeting;
  const back = (
    <Link to="/meetings" className="meeting-back">
      <Icon name="chevronLeft" /> {translate("transcript.back")}
    </Link>
  );
  if (data === null && error !== null) {
    return (
      <div className="meeting-page" data-testid="meeting-page">
        {back}
        <div className="inline-notice" data-tone="error" role="alert">
          <strong>{translate("transcript.notFound")}</strong> <span>{errorText(error)}</span>
        </div>
      </div>
    );
  }
  if (data === null) return <div className="meeting-page" data-testid="meeting-page" aria-busy="true" />;
  return <MeetingContent key={id} id={id} detail={data} summary={summary} back={back} />;
}

function MeetingContent({ id, detail, summary, back }: { id: string; detail: MeetingDetail; summary: MeetingSummaryState; back: React.ReactNode }) {
  const navigate = useNavigate();
  const now = useNow(60_000);
  const [confirming, setConfirming] = useState(false);
  const m = detail.summary;

  const exportMarkdown = () => {
    exportMeeting({ id, format: "markdown" }).then(() => notify(translate("transcript.exported")), reportError);
  };
  const remove = () => {
    setConfirming(false);
    deleteMeeting(id).then(() => void navigate("/meetings"), reportError);
  };

  return (
    <div className="meeting-page" data-testid="meeting-page">
      {back}
      <header className="meeting-header">
        <div>
          <h1>{m.title}</h1>
          <p className="muted meeting-meta">{meetingMeta(m, now, "transcript.meta", { speakers: translate("meetings.speakers", { n: m.speakerCount }) })}</p>
        </div>
        <MenuButton
          control="export"
          label={translate("transcript.export")}
          className="secondary"
          entries={[
            { kind: "item", id: "markdown", label: translate("transcript.exportMarkdown"), run: exportMarkdown },
            { kind: "item", id: "docx", label: translate("transcript.exportDocx"), detail: translate("common.comingSoon"), disabled: true, run: () => {} },
          ]}
        >
          {translate("transcript.export")}
        </MenuButton>
        <button type="button" className="icon-button" aria-label={translate("transcript.delete")} title={translate("transcript.delete")} onClick={() => setConfirming(true)}>
          <Icon name="trash" />
        </button>
      </header>
      <div className="meeting-body">
        <Transcript id={id} detail={detail} />
        <aside className="meeting-side" aria-label={translate("transcript.recapLabel")}>
          <SummarySection meetingId={id} summary={summary} form="column" />
          <GlossaryHits detail={detail} />
        </aside>
      </div>
      {confirming && (
        <Dialog label={translate("transcript.deleteTitle")} onDismiss={() => setConfirming(false)}>
          <h2>{translate("transcript.deleteTitle")}</h2>
          <p>{translate("transcript.deleteBody")}</p>
          <div className="dialog-actions">
            <button type="button" className="secondary" onClick={() => setConfirming(false)}>
              {translate("common.cancel")}
            </button>
            <button type="button" className="primary" onClick={remove}>
              {translate("transcript.deleteConfirm")}
            </button>
          </div>
        </Dialog>
      )}
    </div>
  );
}

function GlossaryHits({ detail }: { detail: MeetingDetail }) {
  return (
    <section className="meeting-hits" aria-labelledby="meeting-hits-title">
      <h2 id="meeting-hits-title">{translate("transcript.glossaryHits")}</h2>
      <Link to="/glossary">{translate("transcript.manageGlossary")}</Link>
      {detail.glossaryHits.length === 0 ? (
        <p className="muted">{translate("transcript.noHits")}</p>
      ) : (
        <ul>
          {detail.glossaryHits.map((hit) => (
            <li key={hit.termId}>
              <span>{translate("transcript.hitPair", { source: hit.source, target: hit.target ?? hit.source })}</span>
              <span className="muted" aria-label={translate("transcript.hitTimes", { count: hit.count })}>
                {hit.count}
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

interface JumpState {
  target: number | null;
  /** The page from the jump's time has arrived: later pages are asked for by position. */
  arrived: boolean;
  /** The page above the line has been asked for. */
  above: boolean;
  done: boolean;
}

function Transcript({ id, detail }: { id: string; detail: MeetingDetail }) {
  const [params] = useSearchParams();
  const at = jumpTarget(params.get("at"));
  const [view, setView] = useState<TranscriptView>("bilingual");
  const [text, setText] = useState("");
  const search = appliedSearch(useSettledValue(text));
  const [speaker, setSpeaker] = useState<string | null>(null);
  // The line a jump landed on: highlighted when it starts at the time asked for, only
  // scrolled to when it is the nearest one (a time between lines, or past the last).
  const [landed, setLanded] = useState<{ id: string; exact: boolean } | null>(null);
  const focused = landed?.exact === true ? landed.id : null;
  const list = useRef<HTMLDivElement>(null);
  const note = useRef<() => void>(() => {});
  // Jumping to `at`: the first page is asked for from the line's time (the server says
  // how many lines lie before it), then the line is highlighted and centred.
  const jump = useRef<JumpState>({ target: null, arrived: false, above: false, done: true });
  if (jump.current.target !== at) jump.current = { target: at, arrived: false, above: false, done: at === null };
  const fetch = useCallback(
    (page: PageRequest) => {
      const { target, arrived, done } = jump.current;
      const seek = page.after === undefined && page.before === undefined && !arrived && !done ? target : null;
      return listMeetingSegments({ meetingId: id, ...page, search, speaker, ...(seek === null ? {} : { at: seek }) });
    },
    [id, search, speaker],
  );
  const handle = usePagedWindow<Segment>(fetch, transcriptLimits, JSON.stringify([id, search, speaker, at]), () => note.current());
  note.current = useScrollAnchor(list, handle.window.items);
  const w = handle.window;
  const { languages } = detail.summary;

  // Counts the jumps that ended, so that the page draws again when one does.
  const [, setJumpsDone] = useState(0);
  useEffect(() => {
    const state = jump.current;
    if (at === null || state.done || !w.ready || w.status !== "idle") return;
    state.arrived = true;
    const index = jumpLanding(w.items, at);
    // The page starts at the line: one page above it is loaded too, so that the line
    // can be centred.
    // A time past the last line gets an empty page at the end: the page above it holds
    // the last line, which the jump then lands on.
    if (index < transcriptLimits.pageSize / 2 && hasBefore(w) && !state.above) {
      state.above = true;
      handle.load("before");
      return;
    }
    state.done = true;
    if (index >= 0) {
      const line = w.items[index] as Segment;
      setLanded({ id: line.id, exact: line.startMs === at });
    }
    setJumpsDone((n) => n + 1);
  }, [at, w, handle]);

  useLayoutEffect(() => {
    if (landed === null) return;
    const row = list.current?.querySelector<HTMLElement>(`[data-key="${CSS.escape(landed.id)}"]`);
    row?.scrollIntoView({ block: "center", behavior: "instant" });
  }, [landed]);
  // While a jump is under way the edges load nothing by coming into view: the jump loads
  // toward its line itself, and an edge's load would drop the page the line has just
  // arrived in. They load again once the line is highlighted and scrolled to (the
  // scroll above runs before the edges watch again), or once the search gave up.
  const seeking = at !== null && (jump.current.target !== at || !jump.current.done);

  const viewOptions: TranscriptView[] = ["bilingual", languages.mine, languages.theirs];
  return (
    <section className="transcript" aria-labelledby="transcript-title">
      <h2 id="transcript-title">{translate("transcript.full")}</h2>
      <div className="transcript-tools">
        <select aria-label={translate("transcript.view")} value={view} onChange={(e) => setView(e.target.value)}>
          {viewOptions.map((v) => (
            <option key={v} value={v}>
              {v === "bilingual" ? translate("transcript.bilingual") : autonym(v)}
            </option>
          ))}
        </select>
        <SearchField className="transcript-search" label={translate("transcript.searchLabel")} placeholder={translate("transcript.searchPlaceholder")} value={text} onChange={setText} />
        <select aria-label={translate("transcript.filterSpeaker")} value={speaker ?? ""} onChange={(e) => setSpeaker(e.target.value === "" ? null : e.target.value)}>
          <option value="">{translate("transcript.allSpeakers")}</option>
          {detail.speakers.map((s) => (
            <option key={s.key} value={s.key}>
              {meetingSpeakerName(s.key, detail.speakers)}
            </option>
          ))}
        </select>
      </div>
      <div className="transcript-rows" ref={list} data-testid="transcript-rows">
        <ListEdge side="before" handle={handle} held={seeking} />
        {w.items.map((segment) => {
          const mine = segment.stream === "me";
          return (
            <div key={segment.id} className="transcript-row" data-key={segment.id} data-start={segment.startMs} data-mine={mine} data-focused={focused === segment.id}>
              <span className="transcript-who">
                <span className="transcript-speaker">{meetingSpeakerName(segmentSpeakerKey(segment, detail.speakers), detail.speakers)}</span>
                <span className="muted">{elapsedClock(segment.startMs)}</span>
              </span>
              <span className="transcript-text">
                {view === "bilingual" ? (
                  <>
                    <span className="transcript-line" dir="auto">
                      <SegmentText segment={segment} query={search} className="transcript-translation" />
                    </span>
                    <span className="transcript-original" dir="auto">{highlightMatches(segment.sourceText, search)}</span>
                  </>
                ) : singleLanguageText(segment, view) === "source" ? (
                  <span className="transcript-original-only" dir="auto">{highlightMatches(segment.sourceText, search)}</span>
                ) : (
                  <span className="transcript-line" dir="auto">
                    <SegmentText segment={segment} query={search} />
                  </span>
                )}
              </span>
            </div>
          );
        })}
        {w.ready && w.items.length === 0 && <p className="muted">{translate("transcript.noMatches")}</p>}
        <ListEdge side="after" handle={handle} showsFirst held={seeking} />
      </div>
    </section>
  );
}
