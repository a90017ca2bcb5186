// The hidden tray page: computes the tray menu from the shared state, hands it to the
// application whenever it changes, and carries out the entries the user chooses. In
// the browser preview it also draws the menu as a list so that it can be tried.
import { useEffect, useMemo, useRef, useState } from "react";
import { useStore } from "zustand";
import { translate } from "../../i18n";
import {
  getDeviceStatus,
  getProviderStatus,
  isNative,
  listMeetingApps,
  normalizeError,
  onMeetingDetected,
  onTrayOpening,
  onTraySelected,
  platform,
  productInfo,
  quitApp,
  setChannel,
  setLanguages,
  setOriginalVolume,
  setOverlayVisible,
  setTrayMenu,
  showMainWindow,
  startSession,
  stopSession,
  pauseSession,
  resumeSession,
  type DeviceStatus,
  type MeetingApp,
  type ProviderCredentialStatus,
  type TrayMenu,
  type TrayMenuItem,
} from "../../runtime";
import {
  accountStore,
  alertStore,
  changeSettings,
  chooseAlertAction,
  errorText,
  isActiveSession,
  reportError,
  sessionStore,
  settingsStore,
} from "../../state";
import { formatHotkey, hotkeyStyle } from "../shared/hotkeys";
import { useNow, useSessionClock } from "../shared/time";
import { PageFrame } from "../shell/PageFrame";
import { buildTrayMenu, nowIntervalMs, refreshIntervalMs, type TrayAction, type TrayModel } from "./trayModel";
import { Icon } from "../shared/Icon";

/**
 * Sends a menu only when its JSON text differs from the one sent last. A failed send
 * forgets that text (unless a newer menu went out meanwhile), so the next call sends
 * again even when its menu equals the failed one.
 */
export function createMenuSender(send: (menu: TrayMenu) => Promise<unknown>, report: (failure: unknown) => void) {
  let lastSent: string | null = null;
  return (menu: TrayMenu): void => {
    const text = JSON.stringify(menu);
    if (text === lastSent) return;
    lastSent = text;
    send(menu).catch((failure: unknown) => {
      if (lastSent === text) lastSent = null;
      report(failure);
    });
  };
}

interface OutsideData {
  deviceStatus: DeviceStatus | null;
  providers: ProviderCredentialStatus[] | null;
  meetingApps: MeetingApp[] | null;
}

/**
 * The device status, provider list and meeting apps: fetched when the page starts and
 * when the tray opens, at most once every `refreshIntervalMs`; the meeting apps also on
 * every detected meeting. Each reply is kept as it comes.
 */
function useOutsideData(): OutsideData {
  const [deviceStatus, setDeviceStatus] = useState<DeviceStatus | null>(null);
  const [providers, setProviders] = useState<ProviderCredentialStatus[] | null>(null);
  const [meetingApps, setMeetingApps] = useState<MeetingApp[] | null>(null);
  const lastRefresh = useRef<number | null>(null);

  useEffect(() => {
    const keep = <T,>(request: Promise<T>, set: (value: T) => void) => void request.then(set, reportError);
    const refresh = () => {
      const now = Date.now();
      if (lastRefresh.current !== null && now - lastRefresh.current < refreshIntervalMs) return;
      lastRefresh.current = now;
      keep(getDeviceStatus(), setDeviceStatus);
      keep(getProviderStatus(), setProviders);
      keep(listMeetingApps(), setMeetingApps);
    };
    refresh();
    const stopOpening = onTrayOpening(refresh);
    const stopDetected = onMeetingDetected(() => keep(listMeetingApps(), setMeetingApps));
    return () => {
      stopOpening();
      stopDetected();
    };
  }, []);

  return { deviceStatus, providers, meetingApps };
}

const report = (request: Promise<unknown>) => void request.catch(reportError);

/** Carries out one entry's action; `model` is the menu built last. */
async function perform(action: TrayAction, model: TrayModel, setStartError: (text: string | null) => void): Promise<void> {
  const unchanged = { subtitles: null, listen: null, speakMode: null } as const;
  switch (action.kind) {
    case "start": {
      const settings = settingsStore.getState().settings;
      if (settings === null) return;
      setStartError(null);
      try {
        await startSession({
          meetingBundleId: model.meeting?.bundleId ?? null,
          languages: settings.languages,
          channels: settings.defaultChannels,
          saveTranscript: settings.saveTranscripts,
        });
      } catch (failure) {
        setStartError(errorText(normalizeError(failure)));
      }
      return;
    }
    case "stop":
      return report(stopSession());
    case "pause":
      return report(pauseSession());
    case "resume":
      return report(resumeSession());
    case "languages":
      if (isActiveSession(sessionStore.getState().state)) {
        // A restart: the tray draws no notices, so a failed one shows as a failed Start does.
        setStartError(null);
        try {
          await setLanguages(action.languages);
        } catch (failure) {
          setStartError(errorText(normalizeError(failure)));
        }
        return;
      }
      await changeSettings((s) => ({ ...s, languages: action.languages }));
      return;
    case "listen":
      return report(setChannel({ ...unchanged, listen: action.on }));
    case "originalVolume":
      return report(setOriginalVolume(action.percent));
    case "speakMode":
      return report(setChannel({ ...unchanged, speakMode: action.mode }));
    case "mic":
      return report(setChannel({ ...unchanged, micMuted: action.muted }));
    case "overlay":
      return report(setOverlayVisible(action.visible));
    case "warning": {
      const warned = model.warning?.action ?? null;
      if (warned === null) return report(showMainWindow());
      if (warned.kind === "alert") return chooseAlertAction(warned.alert, warned.action);
      return report(showMainWindow(warned.route));
    }
    case "openMain":
      return report(showMainWindow(action.route));
    case "quit":
      return report(quitApp());
  }
}

/** The tray page; inside the application it draws nothing. */
export function TrayPage() {
  return (
    <PageFrame kind="tray">
      <TrayMenuKeeper />
    </PageFrame>
  );
}

function TrayMenuKeeper() {
  const session = useStore(sessionStore, (s) => s.state);
  const lagMs = useStore(sessionStore, (s) => s.metrics?.them.lagMs ?? null);
  const settings = useStore(settingsStore, (s) => s.settings);
  const account = useStore(accountStore, (s) => s.state);
  const alerts = useStore(alertStore, (s) => s.alerts);
  const clock = useSessionClock(session?.startedAtUnixMs);
  const now = useNow(nowIntervalMs);
  const { deviceStatus, providers, meetingApps } = useOutsideData();
  const [startError, setStartError] = useState<string | null>(null);
  // A session that starts running takes the place of a failed start for good. "Starting"
  // only hides it: the failure's reply may come while the state still reads starting, or,
  // for a restart, while it still reads live.
  const running = session?.status === "live" || session?.status === "paused";
  useEffect(() => {
    if (running) setStartError(null);
  }, [running]);

  const model = useMemo(
    () =>
      buildTrayMenu({
        session,
        lagMs,
        settings,
        account,
        alerts,
        clock,
        now,
        deviceStatus,
        providers,
        meetingApps,
        startError,
        platform: platform(),
        hotkeyStyle: hotkeyStyle(),
      }),
    [session, lagMs, settings, account, alerts, clock, now, deviceStatus, providers, meetingApps, startError],
  );
  const latest = useRef(model);
  latest.current = model;

  const sender = useRef<ReturnType<typeof createMenuSender>>(null);
  sender.current ??= createMenuSender(setTrayMenu, reportError);
  // After every change of an input; an unchanged menu is not sent again.
  useEffect(() => sender.current?.(model.menu));

  const choose = useRef((id: string) => {
    // Looked up in the newest menu: an entry chosen from an older one runs the newest action of its id.
    const action = latest.current.actions.get(id);
    if (action !== undefined) void perform(action, latest.current, setStartError);
  });
  useEffect(() => onTraySelected((id) => choose.current(id)), []);

  if (isNative()) return null;
  return <TrayPreviewMenu menu={model.menu} onChoose={choose.current} />;
}

/** The preview's drawing of the menu: a menu-bar item above a plain list. */
function TrayPreviewMenu({ menu, onChoose }: { menu: TrayMenu; onChoose: (id: string) => void }) {
  return (
    <div className="tray-preview">
      <div className="tray-menubar" aria-hidden="true">
        <span className="tray-menubar-item">
          <Icon name="product" /> {productInfo.displayName}
        </span>
      </div>
      <TrayEntries items={menu.items} label={translate("tray.menu")} onChoose={onChoose} />
    </div>
  );
}

function TrayEntries({ items, label, onChoose }: { items: readonly TrayMenuItem[]; label: string; onChoose: (id: string) => void }) {
  return (
    <ul className="tray-list" role="menu" aria-label={label}>
      {items.map((item, i) => (
        <TrayEntry key={item.kind === "separator" ? `separator-${i}` : item.id} item={item} onChoose={onChoose} />
      ))}
    </ul>
  );
}

function TrayEntry({ item, onChoose }: { item: TrayMenuItem; onChoose: (id: string) => void }) {
  const [open, setOpen] = useState(false);
  if (item.kind === "separator") {
    return (
      <li role="separator">
        <hr className="tray-rule" />
      </li>
    );
  }
  if (item.kind === "submenu") {
    return (
      <li role="none">
        <button
          type="button"
          role="menuitem"
          className="tray-entry tray-submenu"
          data-id={item.id}
          aria-haspopup="menu"
          aria-expanded={open}
          disabled={!item.enabled}
          onClick={() => setOpen(!open)}
        >
          <span className="tray-check" />
          <span className="tray-text">{item.text}</span>
          <Icon name="chevronRight" className="tray-submenu-mark" />
        </button>
        {open && item.enabled && <TrayEntries items={item.items} label={item.text} onChoose={onChoose} />}
      </li>
    );
  }
  const checkable = item.checked != null;
  return (
    <li role="none">
      <button
        type="button"
        role={checkable ? "menuitemcheckbox" : "menuitem"}
        aria-checked={checkable ? item.checked === true : undefined}
        className="tray-entry"
        data-id={item.id}
        data-icon={item.icon ?? undefined}
        disabled={!item.enabled}
        onClick={() => onChoose(item.id)}
      >
        <span className="tray-check">{item.checked === true && <Icon name="check" />}</span>
        <span className="tray-text">{item.text}</span>
        {item.accelerator != null && <span className="tray-accelerator">{formatHotkey(item.accelerator)}</span>}
      </button>
    </li>
  );
}
