// The subtitle overlay: a small floating bar with the latest subtitles of the running
// translation and a few controls for it. The application decides when its window is
// on screen; the page only draws the shared state and asks through commands.
import { useLayoutEffect, useRef, useState, type ButtonHTMLAttributes, type CSSProperties, type PointerEvent, type ReactNode } from "react";
import { useStore } from "zustand";
import { translate, translateElements } from "../../i18n";
import {
  isNative,
  queryParam,
  setOverlayVisible,
  setPushToTalk,
  showMainWindow,
  windowHelpers,
  type SessionStatus,
} from "../../runtime";
import { alertStore, changeSettings, isActiveSession, reportError, sessionStore, settingsStore, useSegments } from "../../state";
import { AlertCards, NoticeStack } from "../alerts/AlertViews";
import { channelLights, latencyView } from "../session/indicators";
import { setSubtitles, toggleListen, toggleSpeak, endSession } from "../session/channelActions";
import { useHoldToTalk } from "../session/holdToTalk";
import { SegmentText } from "../session/SegmentText";
import { useDismiss } from "../shared/dismiss";
import { formatHotkey } from "../shared/hotkeys";
import { channelAvailability, languagePairText, type ChannelAvailability } from "../shared/languages";
import { useSpeakerNumbers } from "../live/speakerNumbers";
import { speakerLabel } from "../shared/speakers";
import { useSessionClock } from "../shared/time";
import { PageFrame } from "../shell/PageFrame";
import { useAutoHideControls, useWindowHeightFollows } from "./behaviour";
import {
  defaultAutoHideMs,
  defaultPushToTalkKey,
  fontSizeStep,
  fontSizeStepOrder,
  fontSizeSteps,
  regionMinHeight,
  statusTone,
  subtitleRows,
  type FontSizeStep,
} from "./overlayModel";
import { Icon } from "../shared/Icon";

const run = (action: () => Promise<unknown>) => () => void action().catch(reportError);

/**
 * The overlay window's page. In the browser preview it floats over an example meeting
 * window, and a note stands in for it while a running session keeps its window hidden
 * (without a session the preview still shows the bar, in its idle look).
 */
export function OverlayPage() {
  const visible = useStore(sessionStore, (s) => s.state === null || !isActiveSession(s.state) || s.state.overlayVisible);
  if (isNative()) {
    return (
      <PageFrame kind="overlay">
        <OverlayBar />
      </PageFrame>
    );
  }
  return (
    <PageFrame kind="overlay">
      <ExampleMeetingWindow />
      {visible ? <OverlayBar /> : <HiddenOverlayNote />}
    </PageFrame>
  );
}

/** The height of the window follows the bar inside the application, and in a preview that imitates it. */
function followsWindowHeight(): boolean {
  return isNative() || queryParam("native") === "1";
}

// Presses on controls stay presses; presses anywhere else on the bar move the window.
const notDragging = "button, input, select, textarea, a, [role='dialog'], .overlay-alerts, .overlay-font-anchor";

function startDragging(event: PointerEvent<HTMLElement>): void {
  if (event.button !== 0 || !(event.target instanceof Element) || event.target.closest(notDragging) !== null) return;
  windowHelpers.startDragging().catch(reportError);
}

export function OverlayBar() {
  const bar = useRef<HTMLElement>(null);
  const [panelOpen, setPanelOpen] = useState(false);
  const overlay = useStore(settingsStore, (s) => s.settings?.overlay ?? null);
  const alertsShown = useStore(alertStore, (s) => s.alerts.length > 0 || s.notices.length > 0);
  const scale = overlay?.fontScale ?? 1;
  const forced = panelOpen || queryParam("controls") === "shown";
  const controls = useAutoHideControls(overlay?.autoHideControlsMs ?? defaultAutoHideMs, forced);
  useWindowHeightFollows(bar, followsWindowHeight());

  return (
    <section
      ref={bar}
      className="overlay-bar theme-ink"
      aria-label={translate("overlay.label")}
      data-controls={controls.shown ? "shown" : "hidden"}
      style={{ "--subtitle-scale": scale } as CSSProperties}
      onPointerDown={startDragging}
      {...controls.handlers}
    >
      <div className="overlay-controls overlay-top" data-testid="overlay-top">
        <InfoGroup />
        <span className="overlay-spacer" />
        <FontSizeAnchor open={panelOpen} setOpen={setPanelOpen} />
        <button type="button" className="overlay-button" onClick={run(() => showMainWindow())}>
          {translate("overlay.backToMain")}
        </button>
        <button
          type="button"
          className="overlay-button overlay-close"
          aria-label={translate("overlay.close")}
          title={translate("overlay.close")}
          onClick={run(() => setOverlayVisible(false))}
        >
          <Icon name="close" />
        </button>
      </div>
      {alertsShown && <AlertsArea />}
      <SubtitleRegion scale={scale} alertsShown={alertsShown} />
      <div className="overlay-controls overlay-bottom" data-testid="overlay-bottom">
        <ListenToggle />
        <SpeakToggle />
        <span className="overlay-spacer" />
        <button type="button" className="primary overlay-end" onClick={() => void endSession()}>
          <span className="overlay-stop-glyph" aria-hidden="true" />
          {translate("session.end")}
        </button>
      </div>
    </section>
  );
}

function InfoGroup() {
  const status: SessionStatus = useStore(sessionStore, (s) => s.state?.status ?? "idle");
  const startedAt = useStore(sessionStore, (s) => s.state?.startedAtUnixMs ?? null);
  const languages = useStore(sessionStore, (s) => s.state?.languages ?? null);
  const lagMs = useStore(sessionStore, (s) => s.metrics?.them.lagMs ?? null);
  const clock = useSessionClock(startedAt);
  const latency = latencyView(lagMs);
  return (
    <div className="overlay-info">
      <span className="status-dot" data-tone={statusTone(status)} aria-hidden="true" />
      <span className="overlay-status" data-testid="status">
        {translate(`status.${status}`)}
      </span>
      {clock !== null && <span className="overlay-clock">{clock}</span>}
      {languages !== null && <span className="overlay-pair">{languagePairText(languages)}</span>}
      {latency !== null && (
        <span className="overlay-latency" data-degraded={latency.degraded}>
          {latency.text}
        </span>
      )}
    </div>
  );
}

function FontSizeAnchor({ open, setOpen }: { open: boolean; setOpen: (open: boolean) => void }) {
  const anchor = useRef<HTMLDivElement>(null);
  const button = useRef<HTMLButtonElement>(null);
  const overlay = useStore(settingsStore, (s) => s.settings?.overlay ?? null);
  // The panel closes on a press outside the anchor (button and panel) or on Escape; focus
  // that went down with it goes back to the button.
  useDismiss(anchor, open && overlay !== null, () => setOpen(false), button);
  const label = translate("overlay.subtitleSettings");
  const choose = (step: FontSizeStep) =>
    void changeSettings((s) => ({ ...s, overlay: { ...s.overlay, fontScale: fontSizeSteps[step] } }));
  const toggleHiding = () =>
    void changeSettings((s) => ({ ...s, overlay: { ...s.overlay, hideWhileScreenSharing: s.overlay.hideWhileScreenSharing !== true } }));
  return (
    <div className="overlay-font-anchor" ref={anchor}>
      <button
        ref={button}
        type="button"
        className="overlay-button overlay-font-button"
        aria-label={label}
        title={label}
        aria-pressed={open}
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {translate("overlay.fontButton")}
      </button>
      {open && overlay !== null && (
        <div className="overlay-font-panel" role="dialog" aria-label={label}>
          <div className="overlay-font-row">
            <span id="overlay-font-size">{translate("overlay.fontSize")}</span>
            <div className="segmented" role="radiogroup" aria-labelledby="overlay-font-size">
              {fontSizeStepOrder.map((step) => (
                <button
                  key={step}
                  type="button"
                  role="radio"
                  aria-checked={fontSizeStep(overlay.fontScale) === step}
                  data-step={step}
                  onClick={() => choose(step)}
                >
                  {translate(`overlay.fontSizes.${step}`)}
                </button>
              ))}
            </div>
          </div>
          <div className="overlay-font-row">
            <span id="overlay-hide-sharing">{translate("overlay.hideWhenSharing")}</span>
            <button
              type="button"
              role="switch"
              className="switch"
              aria-labelledby="overlay-hide-sharing"
              aria-checked={overlay.hideWhileScreenSharing === true}
              onClick={toggleHiding}
            />
          </div>
        </div>
      )}
    </div>
  );
}

/**
 * The alerts area never gives up the room of its first notice, at any width, text size or
 * language: its floor is that notice's own height, followed as it wraps anew (the bar
 * narrowed, its text changed) and taken again whenever the alerts change. Cards set no
 * floor: one long card and the line's least height would push the controls out of the bar.
 */
function useFloorOfFirstNotice(area: { current: HTMLElement | null }, alerts: unknown, notices: unknown): void {
  useLayoutEffect(() => {
    const element = area.current;
    const first = element?.querySelector<HTMLElement>(".notice") ?? null;
    if (element === null) return;
    if (first === null) {
      element.style.removeProperty("--alerts-floor");
      return;
    }
    const follow = () => element.style.setProperty("--alerts-floor", `${first.offsetHeight}px`);
    follow();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(follow);
    observer.observe(first);
    return () => observer.disconnect();
  }, [area, alerts, notices]);
}

function AlertsArea() {
  const alerts = useStore(alertStore, (s) => s.alerts);
  const notices = useStore(alertStore, (s) => s.notices);
  const area = useRef<HTMLDivElement>(null);
  useFloorOfFirstNotice(area, alerts, notices);
  return (
    <div className="overlay-alerts" data-testid="overlay-alerts" ref={area}>
      <AlertCards alerts={alerts.slice(-2).reverse()} />
      <NoticeStack />
    </div>
  );
}

function SubtitleRegion({ scale, alertsShown }: { scale: number; alertsShown: boolean }) {
  const status: SessionStatus = useStore(sessionStore, (s) => s.state?.status ?? "idle");
  const subtitlesOn = useStore(sessionStore, (s) => s.state?.channels.subtitles ?? true);
  const { segments } = useSegments();
  const stableLength = useStore(sessionStore, (s) => s.stableLength);
  const rows = subtitleRows(segments, alertsShown);
  const order = useSpeakerNumbers();
  const meText = translate("overlay.me");

  let content: ReactNode;
  if (!subtitlesOn) {
    content = (
      <div className="overlay-placeholder" data-testid="subtitles-off">
        <span className="overlay-placeholder-icon">
          <Icon name="subtitlesOff" />
        </span>
        <span>{translate("overlay.subtitlesOff")}</span>
        <button type="button" className="overlay-button" onClick={() => void setSubtitles(true)}>
          {translate("overlay.showSubtitles")}
        </button>
      </div>
    );
  } else if (rows.length === 0) {
    const key = status === "live" ? "overlay.waiting" : status === "paused" ? "overlay.paused" : "overlay.idle";
    content = (
      <p className="overlay-placeholder" data-testid="subtitles-empty">
        {translate(key)}
      </p>
    );
  } else {
    content = (
      <>
        {rows.map((row) => {
          const label = speakerLabel(row.segment, order, meText);
          const speaker = row.segment.stream === "me" && row.segment.spoken ? translate("overlay.speakerSpoken", { name: label }) : label;
          const partial = row.segment.stability === "partial";
          return (
            <div
              key={row.segment.id}
              className="subtitle-row"
              data-row={row.current ? "current" : "previous"}
              data-stream={row.segment.stream}
              data-segment-id={row.segment.id}
            >
              <span className="subtitle-speaker" title={speaker}>
                {speaker}
              </span>
              <div className="subtitle-lines">
                {row.showTarget && (
                  <p className="subtitle-target" dir="auto">
                    <SegmentText segment={row.segment} stableLength={stableLength[row.segment.id]} />
                    {partial && (
                      <span className="subtitle-ellipsis" aria-hidden="true">
                        …
                      </span>
                    )}
                  </p>
                )}
                {row.showSource && <p className="subtitle-source" dir="auto">{row.sourceLine}</p>}
              </div>
            </div>
          );
        })}
        {status === "paused" && <p className="overlay-paused-note">{translate("overlay.paused")}</p>}
      </>
    );
  }

  return (
    <div
      className="overlay-subtitles"
      role="region"
      aria-label={translate("overlay.region")}
      aria-live="polite"
      style={{ minHeight: `${regionMinHeight(scale, alertsShown)}px` }}
    >
      {content}
    </div>
  );
}

interface ChannelToggleProps {
  channel: "listen" | "speak";
  /** Null while the session is unknown (the toggle is then usable). */
  availability: ChannelAvailability | null;
  pressed: boolean;
  value: ReactNode;
  handlers: ButtonHTMLAttributes<HTMLButtonElement>;
}

/** A channel's toggle: its name and value; disabled with the reason as tooltip where the pair has no speech. */
function ChannelToggle({ channel, availability, pressed, value, handlers }: ChannelToggleProps) {
  const unavailable = availability !== null && !availability.available;
  return (
    <button
      type="button"
      className="overlay-toggle"
      data-channel={channel}
      disabled={unavailable}
      title={unavailable ? (availability.reason ?? undefined) : undefined}
      aria-pressed={unavailable ? undefined : pressed}
      {...(unavailable ? {} : handlers)}
    >
      <span className="overlay-toggle-label">{translate(`channels.${channel}.label`)}</span>
      <span className="overlay-toggle-value">{unavailable ? translate("home.chips.unavailable") : value}</span>
    </button>
  );
}

function ListenToggle() {
  const state = useStore(sessionStore, (s) => s.state);
  const on = state !== null && channelLights(state.channels, state.status, state.languages).listen === "on";
  return (
    <ChannelToggle
      channel="listen"
      availability={state === null ? null : channelAvailability(state.languages).listen}
      pressed={on}
      value={translate(on ? "overlay.on" : "overlay.off")}
      handlers={{ onClick: () => void toggleListen() }}
    />
  );
}

function SpeakToggle() {
  const state = useStore(sessionStore, (s) => s.state);
  const key = useStore(settingsStore, (s) => s.settings?.hotkeys.pushToTalk ?? defaultPushToTalkKey);
  const mode = state?.channels.speakMode ?? "off";
  // While live in push-to-talk mode the toggle is also the hold-to-talk button.
  const hold = useHoldToTalk({
    enabled: mode === "pushToTalk" && state?.status === "live",
    onPress: (pressed) => void setPushToTalk(pressed).catch(reportError),
    onClick: () => void toggleSpeak(),
  });
  const value =
    mode === "pushToTalk"
      ? translateElements("overlay.speakHold", { key: <kbd className="key-cap">{formatHotkey(key)}</kbd> })
      : translate(`channels.speak.modes.${mode}`);
  return (
    <ChannelToggle
      channel="speak"
      availability={state === null ? null : channelAvailability(state.languages).speak}
      pressed={state !== null && channelLights(state.channels, state.status, state.languages).speak === "on"}
      value={value}
      handlers={hold}
    />
  );
}

/** The preview's stand-in for the meeting app the overlay floats over. */
function ExampleMeetingWindow() {
  const tiles = [translate("dev.host.me"), "Ana", "Kenji", "Priya"];
  return (
    <div className="preview-host" aria-hidden="true">
      <div className="preview-host-title">
        {translate("dev.host.title")} <span className="preview-host-caption">{translate("dev.host.caption")}</span>
      </div>
      <div className="preview-host-tiles">
        {tiles.map((name, i) => (
          <div key={name} className="preview-host-tile" data-speaking={i === 1}>
            {name}
          </div>
        ))}
      </div>
      <div className="preview-host-controls">
        <span className="preview-host-control" />
        <span className="preview-host-control" />
        <span className="preview-host-control" />
        <span className="preview-host-leave">{translate("dev.host.leave")}</span>
      </div>
    </div>
  );
}

function HiddenOverlayNote() {
  return (
    <div className="preview-hidden-note" data-testid="overlay-hidden">
      <p>{translate("dev.hiddenWindow")}</p>
      <button type="button" onClick={run(() => setOverlayVisible(true))}>
        {translate("dev.showAgain")}
      </button>
    </div>
  );
}
