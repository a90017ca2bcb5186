// Home: prepares and starts a translation session (the meeting app, the language pair,
// the channels and the start button, or the setup checklist until setup is complete), the
// one notice that matters most, open follow-ups and the most recent meetings.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { Link, useNavigate } from "react-router";
import { useStore } from "zustand";
import { currentLocale, translate } from "../../i18n";
import {
  getDeviceStatus,
  getPermissions,
  listMeetingApps,
  listMeetings,
  listOpenActionItems,
  normalizeError,
  onMeetingDetected,
  setActionItemDone,
  setChannel,
  setLanguages,
  startSession,
  type ChannelState,
  type DeviceStatus,
  type LanguagePair,
  type MeetingApp,
  type MeetingSummary,
  type OpenActionItem,
  type Permissions,
  type SpeakMode,
} from "../../runtime";
import {
  alertStore,
  changeSettings,
  clearStartFailure,
  errorText,
  isMandatoryUpdate,
  isOutOfMinutes,
  noteStartFailure,
  reportError,
  reportRestartFailure,
  sessionStore,
  settingsStore,
  startFailureStore,
  updateStore,
  useSessionLevels,
} from "../../state";
import { MenuButton } from "../live/MenuButton";
import { outputName, outputOptions, useOutputDevices } from "../shared/devices";
import { LevelMeter } from "../shared/LevelMeter";
import { defaultHotkeys } from "../../model/hotkeys";
import { formatHotkey } from "../shared/hotkeys";
import { autonym, channelAvailability } from "../shared/languages";
import { LanguageField } from "../shared/LanguagePicker";
import { browserKeys, isBrowser, meetingAppKey, meetingAppName, meetingTitle, supportedMeetingApps, type MeetingAppKey } from "../shared/meetingApps";
import { Dialog } from "../shared/Dialog";
import { openPermissionSettings, permissionApplies, requestPermissionFlow } from "../shared/permissions";
import { languagePairText } from "../shared/languages";
import { listDate, minutesText, useNow, useSessionClock } from "../shared/time";
import type { MenuEntry } from "../shared/Menu";
import {
  appStatusLine,
  chooseLanguage,
  devicePollMs,
  followUpCount,
  followUpLimit,
  homeNotice,
  isActiveStatus,
  joinsWithoutSpace,
  mainButton,
  meetingAppPollMs,
  proposedApp,
  setupSteps,
  showsChecklist,
  shownFollowUps,
  statusClockMs,
  type HomeNotice,
  type MainButton,
  type SetupStep,
} from "./model";
import "./home.css";
import { Icon } from "../shared/Icon";

/** Runs `load` now and whenever `deps` change; a failed load keeps what was there. */
function useLoaded<T>(load: () => Promise<T>): [T | null, () => void] {
  const [value, setValue] = useState<T | null>(null);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);
  const reload = useCallback(() => {
    load().then(
      (v) => {
        if (live.current) setValue(v);
      },
      (failure: unknown) => console.info(`[home] load failed: ${normalizeError(failure).message}`),
    );
  }, [load]);
  return [value, reload];
}

function useEvery(ms: number, fn: () => void): void {
  useEffect(() => {
    const timer = setInterval(fn, ms);
    return () => clearInterval(timer);
  }, [ms, fn]);
}

function useFocusOrVisible(fn: () => void): void {
  useEffect(() => {
    const onVisible = () => {
      if (document.visibilityState === "visible") fn();
    };
    window.addEventListener("focus", fn);
    document.addEventListener("visibilitychange", onVisible);
    return () => {
      window.removeEventListener("focus", fn);
      document.removeEventListener("visibilitychange", onVisible);
    };
  }, [fn]);
}

const loadApps = () => listMeetingApps();
const loadDevices = () => getDeviceStatus();
const loadPermissions = () => getPermissions();
const loadRecent = () => listMeetings({ limit: 3, offset: 0, search: null });

export function HomeView() {
  const navigate = useNavigate();
  const session = useStore(sessionStore, (s) => s.state);
  const settings = useStore(settingsStore, (s) => s.settings);
  const alerts = useStore(alertStore, (s) => s.alerts);
  const update = useStore(updateStore, (s) => s.state);
  const active = isActiveStatus(session);

  const [apps, reloadApps] = useLoaded<MeetingApp[]>(loadApps);
  const [devices, reloadDevices] = useLoaded<DeviceStatus>(loadDevices);
  const [permissions, reloadPermissions] = useLoaded<Permissions>(loadPermissions);
  const [recent, reloadRecent] = useLoaded(loadRecent);
  const [followUps, setFollowUps] = useState<OpenActionItem[] | null>(null);
  const reloadFollowUps = useCallback(() => {
    listOpenActionItems(followUpLimit).then(setFollowUps, (failure: unknown) => console.info(`[home] follow-ups: ${normalizeError(failure).message}`));
  }, []);

  const [chosen, setChosen] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const startFailure = useStore(startFailureStore, (s) => s.error);

  useEffect(() => {
    reloadApps();
    reloadPermissions();
    return onMeetingDetected(() => reloadApps());
  }, [reloadApps, reloadPermissions]);
  useEvery(meetingAppPollMs, reloadApps);
  useEvery(devicePollMs, reloadDevices);
  useEffect(() => reloadDevices(), [alerts.length, reloadDevices]);
  const onFocus = useCallback(() => {
    reloadDevices();
    reloadPermissions();
  }, [reloadDevices, reloadPermissions]);
  useFocusOrVisible(onFocus);
  const idle = session === null || session.status === "idle";
  useEffect(() => {
    reloadFollowUps();
    reloadRecent();
  }, [idle, reloadFollowUps, reloadRecent]);

  const app = active ? (session?.meeting ?? null) : proposedApp(apps ?? [], chosen);
  const steps = setupSteps(permissions, devices, permissionApplies);
  const checklist = showsChecklist(active, settings, steps);
  const mandatory = isMandatoryUpdate(update);
  const languages: LanguagePair | null = active ? (session?.languages ?? null) : (settings?.languages ?? null);
  const channels: ChannelState | null = active ? (session?.channels ?? null) : (settings?.defaultChannels ?? null);
  const notice = homeNotice({
    active,
    checklist,
    update,
    mandatoryUpdate: mandatory,
    startError: startFailure === null ? null : errorText(startFailure),
    alerts,
    devices,
    channels: channels ?? { speakMode: "off", listen: false },
    appName: app === null ? null : meetingAppName(app),
    outputName: devices?.output.name ?? null,
    speakersText: translate("channels.listen.speakers"),
    systemAudioApplies: permissionApplies("systemAudio"),
  });

  const changePair = (pair: LanguagePair) => {
    // A restart: when its new start fails, that failure shows once (see reportRestartFailure).
    if (active) setLanguages(pair).catch(reportRestartFailure);
    else void changeSettings((s) => ({ ...s, languages: pair }));
  };
  const changeChannel = (change: ChannelChange) => {
    if (active) {
      setChannel({ subtitles: change.subtitles ?? null, listen: change.listen ?? null, speakMode: change.speakMode ?? null, micMuted: null }).catch(reportError);
    } else {
      void changeSettings((s) => ({ ...s, defaultChannels: { ...s.defaultChannels, ...change } }));
    }
  };

  const start = () => {
    if (settings === null) return;
    clearStartFailure();
    setStarting(true);
    startSession({ meetingBundleId: app?.bundleId ?? null, languages: settings.languages, channels: settings.defaultChannels, saveTranscript: settings.saveTranscripts })
      .then(() => void navigate("/live"), noteStartFailure)
      .finally(() => setStarting(false));
  };

  const button = mainButton(checklist, session, mandatory, starting, settings !== null);
  return (
    <div className="home-frame">
      <div className="home-view" data-testid="home-view">
        <section className="home-card" aria-label={translate("home.currentMeeting")}>
          {checklist && steps !== null ? (
            <SetupChecklist steps={steps} permissions={permissions} onDone={reloadPermissions} />
          ) : (
            <MeetingRow app={app} apps={apps ?? []} chosen={chosen} active={active} onChoose={setChosen} devices={devices} />
          )}
          {languages !== null && channels !== null && (
            <div className="home-channels" role="group" aria-label={translate("home.chips.label")}>
              <div className="home-pair">
                <LanguageSide side="mine" languages={languages} onChange={changePair}>
                  <SpeakChip speakMode={channels.speakMode} languages={languages} holdKey={settings?.hotkeys.pushToTalk ?? defaultHotkeys.pushToTalk} onChange={changeChannel} />
                </LanguageSide>
                <button type="button" className="home-swap" aria-label={translate("home.swap")} title={translate("home.swap")} onClick={() => changePair({ mine: languages.theirs, theirs: languages.mine })}>
                  <Icon name="swap" />
                </button>
                <LanguageSide side="theirs" languages={languages} onChange={changePair}>
                  <ListenChip
                    listen={channels.listen}
                    languages={languages}
                    savedOutput={settings?.listenOutputDevice ?? null}
                    statusOutput={devices?.output.name ?? null}
                    onChange={changeChannel}
                  />
                </LanguageSide>
              </div>
              <Footer
                chip={<SubtitlesChip subtitles={channels.subtitles} onChange={changeChannel} />}
                checklist={checklist}
                button={button}
                toggleKey={settings?.hotkeys.toggleSession ?? null}
                onStart={start}
              />
            </div>
          )}
          {(languages === null || channels === null) && <Footer chip={null} checklist={checklist} button={button} toggleKey={settings?.hotkeys.toggleSession ?? null} onStart={start} />}
        </section>
        {notice !== null && <Notice notice={notice} permissions={permissions} onPermissionAsked={reloadPermissions} />}
        <div className="home-columns">
          <FollowUps items={followUps} setItems={setFollowUps} recentKnown={recent !== null} recentEmpty={recent?.items.length === 0} />
          <RecentMeetings items={recent?.items ?? null} />
        </div>
      </div>
    </div>
  );
}

function SetupChecklist({ steps, permissions, onDone }: { steps: SetupStep[]; permissions: Permissions | null; onDone(): void }) {
  const navigate = useNavigate();
  const [busy, setBusy] = useState(false);
  const left = steps.filter((s) => !s.done).length;
  const firstOpen = steps.find((s) => !s.done)?.id;
  const act = async (step: SetupStep) => {
    if (step.missing.length === 0) {
      void navigate(step.route);
      return;
    }
    setBusy(true);
    try {
      for (const kind of step.missing) {
        const result = await requestPermissionFlow(kind, permissions?.[kind] ?? "unknown");
        if (result !== "granted") break;
      }
    } catch (failure) {
      reportError(failure);
    } finally {
      setBusy(false);
      onDone();
    }
  };
  const bySide = { virtualMic: "home.iSpeak", permissions: "home.theySpeak" } as const;
  return (
    <div className="home-setup" data-testid="home-setup">
      <h2>{translate("home.setup.title", { n: left })}</h2>
      <p className="muted">{translate("home.setup.hint")}</p>
      <ul aria-label={translate("home.setup.stepsLabel")}>
        {(["virtualMic", "permissions"] as const).map((id) => {
          const step = steps.find((s) => s.id === id) as SetupStep;
          return (
            <li key={id} data-step={id} data-done={step.done}>
              <span className="home-setup-side muted">{translate(bySide[id])}</span>
              {step.done ? (
                <span>
                  <Icon name="check" label={translate("home.setup.stepDone")} /> {translate(`home.setup.steps.${id}`)} · {translate("home.setup.done")}
                </span>
              ) : (
                <>
                  <span className="home-setup-text">
                    <span>{translate(`home.setup.steps.${id}`)}</span>
                    <span className="muted">{translate(`home.setup.why.${id}`)}</span>
                  </span>
                  <button type="button" className={id === firstOpen ? "primary" : "secondary"} disabled={busy} onClick={() => void act(step)}>
                    {translate(`home.setup.actions.${id}`)}
                  </button>
                </>
              )}
            </li>
          );
        })}
      </ul>
    </div>
  );
}

/** The others' level while a session is live; it holds the levels' feed only while drawn. */
function MeetingLevel() {
  const themDb = useSessionLevels((levels) => levels?.them.rmsDb ?? null);
  return themDb === null ? null : <LevelMeter db={themDb} tone="meeting" />;
}

function MeetingRow({ app, apps, chosen, active, onChoose, devices }: { app: MeetingApp | null; apps: MeetingApp[]; chosen: string | null; active: boolean; onChoose(id: string): void; devices: DeviceStatus | null }) {
  const session = useStore(sessionStore, (s) => s.state);
  const [supported, setSupported] = useState(false);
  const now = useNow(statusClockMs);
  const clock = useSessionClock(session?.startedAtUnixMs);
  let status: string;
  let dot: string | null = null;
  if (active && session !== null) {
    dot = session.status === "paused" ? "idle" : "ok";
    status =
      session.status === "starting"
        ? translate("home.meeting.starting")
        : translate(session.status === "paused" ? "home.meeting.paused" : "home.meeting.live", { elapsed: clock ?? "00:00" });
  } else if (app !== null) {
    const line = appStatusLine(app, now, isBrowser(app));
    status = translate(line.key, line.key === "home.meeting.inCall" ? { minutes: line.minutes } : {});
    if (line.otherTabs) status += ` · ${translate("home.meeting.otherTabs")}`;
    if (app.inCall) dot = "ok";
  } else {
    status = translate("home.meeting.noneHint");
  }
  const activeApps = apps.filter((a) => a.inCall || a.producingAudio);
  const openApps = apps.filter((a) => !(a.inCall || a.producingAudio));
  const entry = (a: MeetingApp): MenuEntry => ({
    kind: "item",
    id: a.bundleId,
    label: meetingAppName(a),
    detail: translate(a.inCall ? "home.meeting.inCallNoTime" : a.producingAudio ? "home.meeting.playing" : "home.meeting.notInCall"),
    mark: a.bundleId === (chosen ?? app?.bundleId) ? <Icon name="check" /> : undefined,
    run: () => onChoose(a.bundleId),
  });
  const entries: MenuEntry[] = [
    ...(activeApps.length > 0 ? [{ kind: "section", label: translate("home.meeting.groupActive") } as const, ...activeApps.map(entry)] : []),
    ...(openApps.length > 0 ? [{ kind: "section", label: translate("home.meeting.groupOpen") } as const, ...openApps.map(entry)] : []),
    apps.length === 0 ? { kind: "item", id: "none", label: translate("home.meeting.noApps"), disabled: true, run: () => {} } : { kind: "separator" },
    { kind: "item", id: "supported", label: translate("home.meeting.supportedRow", { n: supportedMeetingApps().length }), run: () => setSupported(true) },
  ];
  return (
    <div className="home-meeting" data-testid="home-meeting" data-app={app?.bundleId ?? ""}>
      <div className="home-meeting-text">
        <h2>{app !== null ? meetingTitle(app) : translate("home.meeting.none")}</h2>
        <span className="home-meeting-status muted">
          {dot !== null && <span className="status-dot" data-state={dot} />}
          {status}
          {active && session?.status === "live" && <MeetingLevel />}
          {!active && app?.inCall === true && devices?.meetingAudio.detail === "meetingAudio.receiving" && <span className="home-pulse" aria-hidden="true" />}
        </span>
      </div>
      {!active && (
        <MenuButton control="meeting-app" label={translate(app !== null ? "home.meeting.change" : "home.meeting.choose")} menuLabel={translate("home.meeting.menuLabel")} className="secondary" entries={entries}>
          {translate(app !== null ? "home.meeting.change" : "home.meeting.choose")}
        </MenuButton>
      )}
      {supported && (
        <SupportedApps
          apps={apps}
          chosen={app?.bundleId ?? null}
          onChoose={(id) => {
            onChoose(id);
            setSupported(false);
          }}
          onClose={() => setSupported(false)}
        />
      )}
    </div>
  );
}

/** The catalogue of supported apps; a running one is a button that chooses it. */
function SupportedApps({ apps, chosen, onChoose, onClose }: { apps: MeetingApp[]; chosen: string | null; onChoose(id: string): void; onClose(): void }) {
  const keys = supportedMeetingApps();
  const row = (key: MeetingAppKey) => {
    const running = apps.find((a) => meetingAppKey(a.bundleId) === key);
    const name = translate(`meetingApps.${key}`);
    if (running === undefined) return <li key={key} data-app-key={key}>{name}</li>;
    const status = running.inCall ? "home.meeting.inCallNoTime" : running.producingAudio ? "home.meeting.playing" : "home.supported.open";
    return (
      <li key={key} data-app-key={key}>
        <button type="button" aria-pressed={running.bundleId === chosen} onClick={() => onChoose(running.bundleId)}>
          {name}
          <span className="muted">
            {running.inCall && <span className="status-dot" data-state="ok" />} {translate(status)}
          </span>
        </button>
      </li>
    );
  };
  return (
    <Dialog label={translate("home.supported.title")} onDismiss={onClose} className="home-supported">
      <h2>{translate("home.supported.title")}</h2>
      <p className="muted">{translate("home.supported.hint")}</p>
      <h3>{translate("home.supported.apps")}</h3>
      <ul>{keys.filter((k) => !browserKeys.has(k)).map(row)}</ul>
      <h3>{translate("home.supported.browsers")}</h3>
      <p className="muted">{translate("home.supported.browsersHint")}</p>
      <ul>{keys.filter((k) => browserKeys.has(k)).map(row)}</ul>
      <div className="dialog-actions">
        <button type="button" className="secondary" onClick={onClose}>
          {translate("common.close")}
        </button>
      </div>
    </Dialog>
  );
}

const sideTexts = {
  mine: { caption: "home.iSpeak", label: "home.languages.mineLabel", picker: "home.languages.mineMenu" },
  theirs: { caption: "home.theySpeak", label: "home.languages.theirsLabel", picker: "home.languages.theirsMenu" },
} as const;

/** One side of the language pair: its caption, its language button and the channel that belongs to it. */
function LanguageSide({ side, languages, onChange, children }: { side: keyof LanguagePair; languages: LanguagePair; onChange(pair: LanguagePair): void; children: ReactNode }) {
  const texts = sideTexts[side];
  return (
    <div className="home-side" data-side={side}>
      <span className="home-side-caption">{translate(texts.caption)}</span>
      <LanguageField
        label={translate(texts.label, { language: autonym(languages[side]) })}
        pickerLabel={translate(texts.picker)}
        value={languages[side]}
        onChange={(language) => onChange(chooseLanguage(languages, side, language))}
      />
      {children}
    </div>
  );
}

/** The card's footer: the Subtitles chip, the setup hint and the main button. */
function Footer({ chip, checklist, button, toggleKey, onStart }: { chip: ReactNode; checklist: boolean; button: MainButton; toggleKey: string | null; onStart(): void }) {
  const navigate = useNavigate();
  return (
    <div className="home-footer">
      {chip}
      <span className="home-footer-spacer" />
      {checklist && <span className="home-footer-hint muted">{translate("home.setup.footer")}</span>}
      {button.kind === "setup" && (
        <button type="button" className="primary home-start" disabled>
          {translate("session.start")}
        </button>
      )}
      {button.kind === "backToLive" && (
        <button type="button" className="primary home-start" onClick={() => void navigate("/live")}>
          {translate("home.backToLive")}
        </button>
      )}
      {button.kind === "update" && (
        <button type="button" className="primary home-start" onClick={() => void navigate("/settings/update")}>
          {translate("update.home.action")}
        </button>
      )}
      {button.kind === "start" && (
        <button type="button" className="primary home-start" disabled={button.disabled} onClick={onStart}>
          {translate("session.start")}
          {toggleKey !== null && <kbd className="keycap">{formatHotkey(toggleKey)}</kbd>}
        </button>
      )}
    </div>
  );
}

type ChannelChange = Partial<Pick<ChannelState, "listen" | "speakMode" | "subtitles">>;

const checkMark = (on: boolean) => (on ? <Icon name="check" /> : undefined);

/**
 * One channel chip: a button with the channel's name and value that opens its menu, or,
 * when the session's languages give the channel no speech, a disabled chip saying so.
 */
function Chip({ control, name, value, entries, noSpeechOf = null, onOpen }: { control: string; name: string; value: string; entries: MenuEntry[]; noSpeechOf?: string | null; onOpen?: () => void }) {
  if (noSpeechOf !== null) {
    return (
      <button type="button" className="home-chip" data-control={control} disabled title={translate("home.chips.noSpeech", { language: noSpeechOf })}>
        {name} · {translate("home.chips.unavailable")}
      </button>
    );
  }
  return (
    <MenuButton control={control} label={`${name}: ${value}`} className="home-chip" entries={entries} onOpen={onOpen}>
      {name} · {value}
    </MenuButton>
  );
}

function SpeakChip({ speakMode, languages, holdKey, onChange }: { speakMode: SpeakMode; languages: LanguagePair; holdKey: string; onChange(change: ChannelChange): void }) {
  const value = speakMode === "pushToTalk" ? translate("home.chips.speakHold", { key: formatHotkey(holdKey) }) : translate(`channels.speak.modes.${speakMode}`);
  const entries: MenuEntry[] = (["pushToTalk", "continuous", "off"] as const).map((mode) => ({
    kind: "item",
    id: mode,
    label: mode === "pushToTalk" ? translate("home.chips.speakHoldMenu", { key: formatHotkey(holdKey) }) : translate(`channels.speak.modes.${mode}`),
    mark: checkMark(speakMode === mode),
    run: () => onChange({ speakMode: mode }),
  }));
  const available = channelAvailability(languages).speak.available;
  return <Chip control="speak" name={translate("channels.speak.label")} value={value} entries={entries} noSpeechOf={available ? null : autonym(languages.theirs)} />;
}

/**
 * Listen: the playback device while listening, else off. Its menu lists the playback
 * devices (loaded again each time it opens); choosing one turns Listen on and keeps the
 * device, the last entry turns Listen off.
 */
function ListenChip({ listen, languages, savedOutput, statusOutput, onChange }: { listen: boolean; languages: LanguagePair; savedOutput: string | null; statusOutput: string | null; onChange(change: ChannelChange): void }) {
  const outputs = useOutputDevices();
  const offText = translate("home.chips.off");
  const name = outputs.status?.output.name || statusOutput;
  const value = !listen ? offText : name ? outputName(name) : translate("channels.listen.headphones");
  const chosen = savedOutput ?? "";
  const entries: MenuEntry[] = [
    ...outputOptions(outputs.devices, savedOutput).map(
      (option): MenuEntry => ({
        kind: "item",
        id: option.value === "" ? "system" : option.value,
        label: option.label,
        mark: checkMark(listen && option.value === chosen),
        run: () => {
          if (!listen) onChange({ listen: true });
          if (option.value !== chosen) void outputs.choose(option.value);
        },
      }),
    ),
    { kind: "separator" },
    { kind: "item", id: "off", label: offText, mark: checkMark(!listen), run: () => onChange({ listen: false }) },
  ];
  const available = channelAvailability(languages).listen.available;
  return (
    <Chip
      control="listen"
      name={translate("channels.listen.label")}
      value={value}
      entries={entries}
      noSpeechOf={available ? null : autonym(languages.mine)}
      onOpen={() => void outputs.refresh()}
    />
  );
}

function SubtitlesChip({ subtitles, onChange }: { subtitles: boolean; onChange(change: ChannelChange): void }) {
  const offText = translate("home.chips.off");
  const bilingual = translate("home.chips.bilingual");
  return (
    <Chip
      control="subtitles"
      name={translate("channels.subtitles.label")}
      value={subtitles ? bilingual : offText}
      entries={[
        { kind: "item", id: "on", label: bilingual, mark: checkMark(subtitles), run: () => onChange({ subtitles: true }) },
        { kind: "item", id: "off", label: offText, mark: checkMark(!subtitles), run: () => onChange({ subtitles: false }) },
      ]}
    />
  );
}

function Notice({ notice, permissions, onPermissionAsked }: { notice: HomeNotice; permissions: Permissions | null; onPermissionAsked(): void }) {
  const navigate = useNavigate();
  const startFailure = useStore(startFailureStore, (s) => s.error);
  let tone: "danger" | "warning" = "warning";
  let impact: string;
  let cause: string;
  let fix: { label: string; control?: string; run(): void } | null = null;
  // An action shown before the fix (the failure's own way out).
  let lead: { label: string; control: string; run(): void } | null = null;
  if (notice.kind === "update") {
    impact = translate("update.home.impact");
    cause = translate("update.home.cause", { version: notice.version });
  } else if (notice.kind === "startFailed") {
    tone = "danger";
    impact = translate("home.notice.startFailed");
    cause = notice.message;
    if (startFailure !== null && isOutOfMinutes(startFailure)) {
      // No minutes left: a new start is refused the same way until the account has some.
      lead = { label: translate("alerts.actions.openAccount"), control: "open-account", run: () => void navigate("/settings/account") };
    }
    // The failure outlives the view (see startFailureStore), so the user may put it away.
    fix = { label: translate("common.close"), control: "close-start-failure", run: clearStartFailure };
  } else {
    impact = translate(`home.notice.${notice.id}.impact`, notice.params);
    cause = translate(`home.notice.${notice.id}.cause`, notice.params);
    const f = notice.fix;
    if (f?.kind === "permission") {
      // Asks for the permission while it can still be asked; otherwise the system settings open.
      const run = () =>
        openPermissionSettings(f.permission, permissions?.[f.permission] ?? "unknown")
          .catch(reportError)
          .finally(onPermissionAsked);
      fix = { label: translate("home.notice.openSystemSettings"), run: () => void run() };
    } else if (f?.kind === "route") {
      fix = { label: translate("home.notice.howTo"), run: () => void navigate(f.route) };
    }
  }
  const gap = joinsWithoutSpace(currentLocale()) ? "" : " ";
  return (
    <div className="home-notice inline-notice" data-tone={tone} data-notice={notice.kind === "problem" ? notice.id : notice.kind} role={tone === "danger" ? "alert" : "status"}>
      <span>
        <strong>{impact}</strong>
        {gap}
        {cause}
      </span>
      {lead !== null && (
        <button type="button" className="secondary" data-control={lead.control} onClick={lead.run}>
          {lead.label}
        </button>
      )}
      {fix !== null && (
        <button type="button" className="secondary" data-control={fix.control} onClick={fix.run}>
          {fix.label}
        </button>
      )}
    </div>
  );
}

function FollowUps({ items, setItems, recentKnown, recentEmpty }: { items: OpenActionItem[] | null; setItems(update: (items: OpenActionItem[] | null) => OpenActionItem[] | null): void; recentKnown: boolean; recentEmpty: boolean }) {
  const list = items ?? [];
  const tick = (item: OpenActionItem) => {
    const same = (o: OpenActionItem) => o.meetingId === item.meetingId && o.index === item.index;
    const at = list.findIndex(same);
    setItems((current) => current?.filter((o) => !same(o)) ?? current);
    setActionItemDone({ meetingId: item.meetingId, index: item.index, done: true }).catch((failure: unknown) => {
      setItems((current) => {
        if (current === null || current.some(same)) return current;
        const restored = [...current];
        restored.splice(Math.min(at, restored.length), 0, item);
        return restored;
      });
      reportError(failure);
    });
  };
  return (
    <section className="home-todos" aria-labelledby="home-todos-title">
      <header>
        <h2 id="home-todos-title">
          {translate("home.todo.title")} {list.length > 0 && <span className="home-count">{followUpCount(list.length)}</span>}
        </h2>
        {list.length > 0 && <Link to="/meetings">{translate("home.todo.all")}</Link>}
      </header>
      {list.length === 0 ? (
        recentKnown && <p className="muted">{translate(recentEmpty ? "home.todo.empty" : "home.todo.allDone")}</p>
      ) : (
        <ul>
          {list.slice(0, shownFollowUps).map((o) => {
            const source = [o.item.owner, o.meetingTitle].filter((s) => s !== null && s !== "").join(" · ");
            const due = o.item.due !== null ? translate("home.todo.due", { due: o.item.due }) : null;
            return (
              <li key={`${o.meetingId}:${o.index}`} data-todo={`${o.meetingId}:${o.index}`}>
                <label>
                  <input type="checkbox" className="round-check" checked={false} onChange={() => tick(o)} />
                  <span>
                    <span>{o.item.text}</span>
                    <span className="muted home-todo-meta">{[due, source].filter((s) => s !== null && s !== "").join(" · ")}</span>
                  </span>
                </label>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

function RecentMeetings({ items }: { items: MeetingSummary[] | null }) {
  const now = useNow(60_000);
  return (
    <section className="home-recent" aria-labelledby="home-recent-title">
      <header>
        <h2 id="home-recent-title">{translate("home.recent.title")}</h2>
        {items !== null && items.length > 0 && <Link to="/meetings">{translate("home.recent.all")}</Link>}
      </header>
      {items !== null && items.length === 0 && <p className="muted">{translate("home.recent.empty")}</p>}
      <ul>
        {(items ?? []).map((m) => (
          <li key={m.id}>
            <Link to={`/meetings/${encodeURIComponent(m.id)}`} data-recent={m.id}>
              <span className="home-recent-title">{m.title}</span>
              <span className="muted">
                {listDate(m.startedAtUnixMs, now)} ·{" "}
                {m.headline ?? translate("home.recent.meta", { app: m.appName, duration: minutesText(m.durationMs), languages: languagePairText(m.languages) })}
              </span>
            </Link>
          </li>
        ))}
      </ul>
    </section>
  );
}
