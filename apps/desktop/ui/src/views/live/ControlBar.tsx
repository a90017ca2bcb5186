// The live view's control bar: Listen, the balance of translation and original, the
// playback device, mute, Speak with its mode menu, pop-out, pause and end.
import { useLayoutEffect, useRef, useState } from "react";
import { translate } from "../../i18n";
import { setOverlayVisible, setPushToTalk, type SessionState, type Settings, type SpeakMode } from "../../runtime";
import { reportError } from "../../state";
import { endSession, setOriginalVolume, setSpeakMode, toggleListen, toggleMute, togglePause } from "../session/channelActions";
import { useHoldToTalk } from "../session/holdToTalk";
import { outputName, outputOptions, useOutputDevices } from "../shared/devices";
import { defaultHotkeys } from "../../model/hotkeys";
import { formatHotkey } from "../shared/hotkeys";
import type { MenuEntry } from "../shared/Menu";
import { MenuButton } from "./MenuButton";
import { speakClickMode, type PageForm } from "./model";
import { lastUsedSpeakMode, noteSpeakMode } from "./systemLines";
import { Icon } from "../shared/Icon";

const speakModes: readonly SpeakMode[] = ["continuous", "pushToTalk", "off"];

/** Runs a command; a failure becomes an error notice. */
export async function attempt(action: () => Promise<unknown>): Promise<void> {
  try {
    await action();
  } catch (failure) {
    reportError(failure);
  }
}

/** Sets a speak mode the user chose, remembering it for the next time Speak is turned on. */
export function chooseSpeakMode(mode: SpeakMode): Promise<void> {
  noteSpeakMode(mode);
  return setSpeakMode(mode);
}

export interface ControlBarProps {
  form: PageForm;
  state: SessionState;
  settings: Settings | null;
  overlaysAllowed: boolean;
}

export function ControlBar({ form, state, settings, overlaysAllowed }: ControlBarProps) {
  const bar = useRef<HTMLDivElement>(null);
  const row = useRef<HTMLDivElement>(null);
  // The bar's width when the one-row layout last overflowed; null while it fits.
  const [overflowAt, setOverflowAt] = useState<number | null>(null);
  const overflowRef = useRef(overflowAt);
  overflowRef.current = overflowAt;
  const compact = form !== "wide" || overflowAt !== null;

  // The one-row layout gives way when it overflows, and comes back once the bar has grown
  // wider than it was then (not merely as wide: at that width it would overflow again).
  useLayoutEffect(() => {
    const line = row.current;
    if (form === "wide" && overflowAt === null && line !== null && line.scrollWidth > line.clientWidth) {
      setOverflowAt(bar.current?.clientWidth ?? 0);
    }
  });

  useLayoutEffect(() => {
    const element = bar.current;
    if (element === null || typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(() => {
      const at = overflowRef.current;
      if (at !== null && element.clientWidth > at) setOverflowAt(null);
    });
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const channels = state.channels;
  const hotkeys = settings?.hotkeys;
  const holdKey = formatHotkey(hotkeys?.pushToTalk || defaultHotkeys.pushToTalk);
  const live = state.status === "live" || state.status === "paused";

  const listen = (asSwitch: boolean) => (
    <button
      type="button"
      className={asSwitch ? "live-switch" : "live-control"}
      role={asSwitch ? "switch" : undefined}
      aria-checked={asSwitch ? channels.listen : undefined}
      aria-pressed={asSwitch ? undefined : channels.listen}
      data-control="listen"
      onClick={() => void toggleListen()}
    >
      {asSwitch && <span className="live-switch-track" aria-hidden="true" />}
      {translate("channels.listen.label")}
    </button>
  );

  const popOut = overlaysAllowed && (
    <button
      type="button"
      className="live-control"
      data-control="popOut"
      aria-pressed={state.overlayVisible}
      title={translate("live.popOut")}
      aria-label={translate("live.popOut")}
      onClick={() => void attempt(() => setOverlayVisible(!state.overlayVisible))}
    >
      <Icon name="popOut" />
    </button>
  );

  const pause = (
    <button type="button" className="live-control" data-control="pause" disabled={!live} onClick={() => void togglePause()}>
      {translate(state.status === "paused" ? "live.resume" : "live.pause")}
    </button>
  );

  const end = (
    <button type="button" className="primary live-end" data-control="end" disabled={state.status === "stopping"} onClick={() => void endSession()}>
      {translate("session.end")}
    </button>
  );

  const mute = (
    <button
      type="button"
      className="live-control"
      data-control="mute"
      aria-pressed={channels.micMuted}
      aria-label={translate("channels.mic.mute")}
      title={translate(channels.micMuted ? "channels.mic.mutedHint" : "channels.mic.onHint", {
        key: formatHotkey(hotkeys?.toggleMic || "Ctrl+Alt+M"),
      })}
      onClick={() => void toggleMute()}
    >
      <Icon name="mic" className="live-mic-icon" />
    </button>
  );

  const speak = <SpeakButton state={state} settings={settings} holdKey={holdKey} />;
  const balance = <BalanceSlider percent={channels.originalVolumePercent} />;

  return (
    <div ref={bar} className="live-controls" role="group" aria-label={translate("live.controls.label")} data-compact={compact}>
      {compact ? (
        <>
          <div className="live-controls-row">
            {listen(false)}
            <OutputPicker small settings={settings} />
            {mute}
            {speak}
          </div>
          <div className="live-controls-row">
            {balance}
            <span className="live-spacer" />
            {popOut}
            {pause}
            {end}
          </div>
        </>
      ) : (
        <div ref={row} className="live-controls-row wide">
          {listen(true)}
          {balance}
          <OutputPicker settings={settings} />
          <span className="live-divider" role="separator" aria-orientation="vertical" />
          {mute}
          {speak}
          <span className="live-spacer" />
          {popOut}
          {pause}
          {end}
        </div>
      )}
    </div>
  );
}

function BalanceSlider({ percent }: { percent: number }) {
  const original = Math.round(percent);
  const translated = 100 - original;
  return (
    <span className="live-balance">
      <span className="live-balance-label">{translate("live.controls.translated")}</span>
      <input
        type="range"
        min={0}
        max={100}
        step={1}
        value={translated}
        data-control="balance"
        aria-label={translate("live.controls.balance")}
        aria-valuetext={translate("live.controls.balanceValue", { translated, original })}
        onChange={(event) => setOriginalVolume(100 - Number(event.target.value))}
      />
      <span className="live-balance-label">
        {translate("live.controls.original")} {original}%
      </span>
    </span>
  );
}

function OutputPicker({ small = false, settings }: { small?: boolean; settings: Settings | null }) {
  const { devices, status, choose, refresh } = useOutputDevices();
  const headphones = status?.output.detail === "output.headphones";
  const name = status?.output.name;
  const title = translate("live.controls.outputValue", {
    name: name != null && name !== "" ? outputName(name) : translate("settings.listen.outputSystemPlain"),
  });
  const chosen = settings?.listenOutputDevice ?? "";
  const entries: MenuEntry[] = outputOptions(devices, settings?.listenOutputDevice ?? null).map((option) => ({
    kind: "item",
    id: option.value === "" ? "system" : option.value,
    label: option.label,
    mark: option.value === chosen ? <Icon name="check" /> : undefined,
    run: () => void choose(option.value),
  }));
  return (
    <MenuButton
      control="output"
      label={title}
      entries={entries}
      className={small ? "live-control small" : "live-control"}
      data={{ "data-output": headphones ? "headphones" : "speaker" }}
      onOpen={() => void refresh()}
    >
      <Icon name={headphones ? "headphones" : "speaker"} />
    </MenuButton>
  );
}

function SpeakButton({ state, settings, holdKey }: { state: SessionState; settings: Settings | null; holdKey: string }) {
  const mode = state.channels.speakMode;
  const muted = state.channels.micMuted;
  const hold = mode === "pushToTalk";

  const handlers = useHoldToTalk({
    enabled: hold && state.status === "live" && !muted,
    onPress: (pressed) => void attempt(() => setPushToTalk(pressed)),
    onClick: () => void chooseSpeakMode(speakClickMode(mode, lastUsedSpeakMode(), settings?.defaultChannels.speakMode)),
  });

  const label = hold
    ? translate("channels.speak.toggleHold", { key: holdKey })
    : translate(mode === "off" ? "channels.speak.toggleOff" : "channels.speak.toggleOn");
  let hint: string;
  if (muted) hint = translate("channels.speak.mutedHint");
  else if (hold) hint = translate("channels.speak.toggleHoldHint", { key: holdKey });
  else hint = translate(mode === "off" ? "channels.speak.toggleOffHint" : "channels.speak.toggleOnHint");

  const entries: MenuEntry[] = speakModes.map((m) => ({
    kind: "item",
    id: m,
    label: translate(`channels.speak.modes.${m}`),
    detail: translate(`channels.speak.modeDetails.${m}`, { key: holdKey }),
    mark: (
      <>
        {m === "pushToTalk" && <span className="key-cap">{holdKey}</span>}
        {m === mode && <Icon name="check" />}
      </>
    ),
    run: () => void chooseSpeakMode(m),
  }));

  return (
    <span className="live-split" data-mode={mode}>
      <button
        type="button"
        className="live-control live-split-main"
        data-control="speak"
        aria-pressed={mode !== "off"}
        disabled={muted}
        title={hint}
        {...handlers}
      >
        {label}
      </button>
      <MenuButton
        control="speakMenu"
        label={translate("channels.speak.modeMenu")}
        menuLabel={translate("channels.speak.modeGroup")}
        entries={entries}
        className="live-control live-split-chevron"
        disabled={muted}
      >
        <Icon name="chevronDown" />
      </MenuButton>
    </span>
  );
}
