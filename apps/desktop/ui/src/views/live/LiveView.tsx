// The live view: follows and steers the running session (subtitles of both sides, status,
// languages, speakers, delay, the glossary terms that came up, the channel controls), or
// offers to start one when none runs.
import { useCallback, useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { Link, useNavigate } from "react-router";
import { useStore } from "zustand";
import { translate } from "../../i18n";
import {
  listGlossary,
  setLanguages,
  setOverlayVisible,
  startSession,
  type Language,
  type LanguagePair,
  type SessionState,
  type Settings,
} from "../../runtime";
import {
  changeSettings,
  clearStartFailure,
  errorText,
  isOutOfMinutes,
  noteStartFailure,
  reportRestartFailure,
  sessionStore,
  settingsStore,
  startFailureStore,
  useSegmentFold,
} from "../../state";
import { togglePause } from "../session/channelActions";
import { latencyView } from "../session/indicators";
import { VoiceConsentDialog } from "../shared/VoiceConsentDialog";
import { useDismiss } from "../shared/dismiss";
import { formatHotkey } from "../shared/hotkeys";
import { LanguageField } from "../shared/LanguagePicker";
import { autonym, languagePairText } from "../shared/languages";
import { meetingTitle } from "../shared/meetingApps";
import type { MenuEntry } from "../shared/Menu";
import { useSessionClock } from "../shared/time";
import { attempt, ControlBar } from "./ControlBar";
import { MenuButton } from "./MenuButton";
import { pageForm, SpeakerTally, statusTone, TermTally, termLabel, type PageForm, type TermCount } from "./model";
import { SubtitleStream } from "./SubtitleStream";
import "./live.css";
import { Icon } from "../shared/Icon";

const activeStatuses: ReadonlySet<string> = new Set(["starting", "live", "paused", "stopping"]);

/** The width of an element, measured again whenever it resizes. */
function useWidth(ref: RefObject<HTMLElement | null>): number {
  const [width, setWidth] = useState(0);
  useLayoutEffect(() => {
    const element = ref.current;
    if (element === null) return;
    setWidth(element.getBoundingClientRect().width);
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => setWidth(element.getBoundingClientRect().width));
    observer.observe(element);
    return () => observer.disconnect();
  }, [ref]);
  return width;
}

export function LiveView() {
  const ready = useStore(sessionStore, (s) => s.ready);
  const state = useStore(sessionStore, (s) => s.state);
  const settings = useStore(settingsStore, (s) => s.settings);
  const page = useRef<HTMLDivElement>(null);
  const form = pageForm(useWidth(page));
  const active = state !== null && activeStatuses.has(state.status);

  return (
    <div ref={page} className="live-view" data-testid="live-view" data-form={form} data-state={!ready ? "loading" : active ? "session" : "empty"}>
      {ready && (active && state !== null ? <LiveSession form={form} state={state} settings={settings} /> : <EmptyState settings={settings} />)}
      {ready && <VoiceConsent state={state} settings={settings} />}
    </div>
  );
}

function EmptyState({ settings }: { settings: Settings | null }) {
  const [busy, setBusy] = useState(false);
  // Kept outside the view: a start that fails after "starting" replaces this view for a while.
  const failure = useStore(startFailureStore, (s) => s.error);
  const error = failure === null ? null : errorText(failure);
  const hotkey = formatHotkey(settings?.hotkeys.toggleSession || "Alt+Super+T");

  const start = async () => {
    if (settings === null) return;
    setBusy(true);
    clearStartFailure();
    try {
      await startSession({
        meetingBundleId: null,
        languages: settings.languages,
        channels: settings.defaultChannels,
        saveTranscript: settings.saveTranscripts,
      });
    } catch (failure) {
      noteStartFailure(failure);
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="live-empty">
      <h1>{translate("live.empty.title")}</h1>
      <p className="muted">{translate("live.empty.body")}</p>
      <div className="live-empty-actions">
        <button type="button" className="primary" data-control="start" disabled={busy || settings === null} onClick={() => void start()}>
          {translate("session.start")} <span className="key-cap">{hotkey}</span>
        </button>
        <Link to="/" className="link-button">
          {translate("live.empty.home")}
        </Link>
      </div>
      {error !== null && (
        <div className="inline-notice" data-tone="error" data-notice="startFailed">
          <span role="alert">{error}</span>
          {/* No minutes left: a new start is refused the same way until the account has some. */}
          {failure !== null && isOutOfMinutes(failure) && (
            <Link to="/settings/account" className="link-button" data-control="open-account">
              {translate("alerts.actions.openAccount")}
            </Link>
          )}
          {/* The failure outlives the view (see startFailureStore), so the user may put it away. */}
          <button type="button" className="secondary" data-control="close-start-failure" onClick={clearStartFailure}>
            {translate("common.close")}
          </button>
        </div>
      )}
    </div>
  );
}

function LiveSession({ form, state, settings }: { form: PageForm; state: SessionState; settings: Settings | null }) {
  const overlaysAllowed = settings?.overlayPolicy !== "never";
  return (
    <>
      <Header form={form} state={state} overlaysAllowed={overlaysAllowed} />
      <Body form={form} status={state.status} />
      <ControlBar form={form} state={state} settings={settings} overlaysAllowed={overlaysAllowed} />
    </>
  );
}

function Header({ form, state, overlaysAllowed }: { form: PageForm; state: SessionState; overlaysAllowed: boolean }) {
  const navigate = useNavigate();
  const clock = useSessionClock(state.startedAtUnixMs);
  const lag = useStore(sessionStore, (s) => s.metrics?.them.lagMs ?? null);
  const speakers = useSegmentFold(() => new SpeakerTally());
  const latency = latencyView(lag);
  const title = state.meeting === null ? translate("live.untitledMeeting") : meetingTitle(state.meeting);
  const pausable = state.status === "live" || state.status === "paused";

  const entries: MenuEntry[] = [
    {
      kind: "item",
      id: "pause",
      label: translate(state.status === "paused" ? "live.resume" : "live.pause"),
      disabled: !pausable,
      run: () => void togglePause(),
    },
    ...(overlaysAllowed && !state.overlayVisible
      ? [{ kind: "item" as const, id: "popOut", label: translate("live.popOut"), run: () => void attempt(() => setOverlayVisible(true)) }]
      : []),
    { kind: "item", id: "settings", label: translate("live.settings"), run: () => void navigate("/settings") },
  ];

  const status = (
    <span className="live-status" data-status={state.status}>
      <span className="status-dot" data-state={statusTone(state.status)} />
      <span>{translate(`status.${state.status}`)}</span>
      {clock !== null && <span className="live-clock">{clock}</span>}
    </span>
  );
  const languages = <LanguageButton languages={state.languages} />;
  const speakerText = speakers > 0 && <span className="live-chip">{translate("live.speakers", { n: speakers })}</span>;
  const delay = latency !== null && (
    <span className="live-chip live-latency" data-degraded={latency.degraded}>
      {latency.text}
    </span>
  );
  const menu = (
    <MenuButton control="more" label={translate("live.more")} entries={entries} menuClassName="end">
      <Icon name="more" />
    </MenuButton>
  );

  return (
    <header className="live-header">
      {form === "narrow" ? (
        <>
          <div className="live-header-row">
            <h1 className="live-title">{title}</h1>
            {status}
            <span className="live-spacer" />
            {menu}
          </div>
          <div className="live-header-row chips">
            {languages}
            {delay}
          </div>
        </>
      ) : (
        <div className="live-header-row">
          <h1 className="live-title">{title}</h1>
          {status}
          {languages}
          {speakerText}
          {delay}
          <span className="live-spacer" />
          {menu}
        </div>
      )}
    </header>
  );
}

function LanguageButton({ languages }: { languages: LanguagePair }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const popover = useRef<HTMLDivElement>(null);
  useDismiss(popover, open, () => setOpen(false), button);

  // A restart: when its new start fails, that failure shows once (see reportRestartFailure).
  const send = (pair: LanguagePair) => void setLanguages(pair).catch(reportRestartFailure);
  const choose = (side: keyof LanguagePair) => (code: Language) => send({ ...languages, [side]: code });

  return (
    <span className="live-menu-anchor">
      <button
        ref={button}
        type="button"
        className="live-chip live-language-button"
        data-control="languages"
        aria-haspopup="dialog"
        aria-expanded={open}
        aria-label={translate("live.language.button", { mine: autonym(languages.mine), theirs: autonym(languages.theirs) })}
        onClick={() => setOpen(!open)}
      >
        {languagePairText(languages)}
      </button>
      {open && (
        <div ref={popover} className="live-language-popover live-popup" role="dialog" aria-label={translate("live.language.title")}>
          <h2>{translate("live.language.title")}</h2>
          <div className="live-language-row">
            <span>{translate("live.language.mine")}</span>
            <LanguageField label={translate("live.language.mine")} value={languages.mine} onChange={choose("mine")} />
          </div>
          <div className="live-language-row">
            <span>{translate("live.language.theirs")}</span>
            <LanguageField label={translate("live.language.theirs")} value={languages.theirs} onChange={choose("theirs")} />
          </div>
          <button type="button" className="plain" data-control="swap" onClick={() => send({ mine: languages.theirs, theirs: languages.mine })}>
            <Icon name="swapVertical" /> {translate("live.language.swap")}
          </button>
        </div>
      )}
    </span>
  );
}

type Tab = "subtitles" | "points" | "terms";
const tabs: readonly Tab[] = ["subtitles", "points", "terms"];

const allTerms = { scope: null, search: null, sourceLang: null, targetLang: null } as const;

/**
 * The labels of the glossary's terms by id: the whole glossary, loaded when the view
 * opens and again when a counted term is missing from it (once per unknown id). Null
 * until the first load is done; a failed load counts as an empty glossary.
 */
export function useTermLabels(counts: readonly TermCount[]): ReadonlyMap<string, string> | null {
  const [labels, setLabels] = useState<ReadonlyMap<string, string> | null>(null);
  const loading = useRef(false);
  const reloadedFor = useRef(new Set<string>());
  const mounted = useRef(true);

  const load = useCallback(async () => {
    loading.current = true;
    let next: Map<string, string>;
    try {
      const terms = await listGlossary({ ...allTerms });
      next = new Map(terms.map((term) => [term.id, termLabel(term)]));
    } catch {
      console.warn("[live-session] glossary unavailable for term hits");
      next = new Map();
    }
    loading.current = false;
    if (mounted.current) setLabels(next);
  }, []);

  useEffect(() => {
    mounted.current = true;
    void load();
    return () => {
      mounted.current = false;
    };
  }, [load]);

  useEffect(() => {
    if (labels === null || loading.current) return;
    const missing = counts.filter((c) => !labels.has(c.termId) && !reloadedFor.current.has(c.termId));
    if (missing.length === 0) return;
    for (const c of missing) reloadedFor.current.add(c.termId);
    void load();
  }, [counts, labels, load]);

  return labels;
}

function Body({ form, status }: { form: PageForm; status: SessionState["status"] }) {
  const counts = useSegmentFold(() => new TermTally());
  const labels = useTermLabels(counts);
  const terms = labels === null ? [] : counts.filter((c) => labels.has(c.termId)).map((c) => ({ ...c, label: labels.get(c.termId) as string }));
  const [tab, setTab] = useState<Tab>("subtitles");

  if (form === "wide") {
    return (
      <div className="live-body wide">
        <SubtitleStream status={status} />
        <aside className="live-notes" aria-label={translate("live.notes.label")}>
          <PointsSection />
          <TermsSection terms={terms} />
        </aside>
      </div>
    );
  }
  return (
    <div className="live-body tabbed">
      <div className="tabs live-tabs" role="tablist" aria-label={translate("live.tabs.label")}>
        {tabs.map((t) => (
          <button
            key={t}
            type="button"
            role="tab"
            data-tab={t}
            aria-selected={tab === t}
            className={tab === t ? "tab active" : "tab"}
            onClick={() => setTab(t)}
          >
            {translate(`live.tabs.${t}`)}
            {t === "terms" && terms.length > 0 && <span className="live-tab-count">{terms.length}</span>}
          </button>
        ))}
      </div>
      <div className="live-tab-panel" role="tabpanel" data-tab={tab}>
        {tab === "subtitles" && <SubtitleStream status={status} />}
        {tab === "points" && <PointsSection />}
        {tab === "terms" && <TermsSection terms={terms} />}
      </div>
    </div>
  );
}

function PointsSection() {
  return (
    <section className="live-notes-section" data-section="points">
      <h2>{translate("live.notes.points")}</h2>
      <p className="muted">{translate("live.notes.pointsPending")}</p>
    </section>
  );
}

function TermsSection({ terms }: { terms: readonly (TermCount & { label: string })[] }) {
  return (
    <section className="live-notes-section" data-section="terms">
      <h2>{translate("live.notes.terms")}</h2>
      {terms.length === 0 ? (
        <p className="muted">{translate("live.notes.termsEmpty")}</p>
      ) : (
        <ul className="live-terms">
          {terms.map((term) => (
            <li key={term.termId} data-term-id={term.termId} title={translate("live.notes.termCount", { n: term.count })}>
              <span className="live-term-label">{term.label}</span>
              <span className="live-term-count">{term.count}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/**
 * Asks once per opening of the view for consent to speak in the user's own voice, when
 * that voice is turned on without consent and Speak is (or will start) on.
 */
function VoiceConsent({ state, settings }: { state: SessionState | null; settings: Settings | null }) {
  const [answered, setAnswered] = useState(false);
  if (settings === null || answered || !settings.voiceCloneEnabled || settings.voiceCloneConsentUnixMs !== null) return null;
  const speakMode = state !== null && state.status !== "idle" ? state.channels.speakMode : settings.defaultChannels.speakMode;
  if (speakMode === "off") return null;

  const answer = (agreed: boolean) => {
    setAnswered(true);
    void changeSettings((current) =>
      agreed ? { ...current, voiceCloneEnabled: true, voiceCloneConsentUnixMs: Date.now() } : { ...current, voiceCloneEnabled: false },
    );
  };

  return <VoiceConsentDialog onAnswer={answer} className="live-consent" />;
}
