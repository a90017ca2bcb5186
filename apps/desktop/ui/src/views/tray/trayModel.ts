// The tray menu as a model: every entry with its text, state and shortcut, and beside
// it the action each choosable entry performs. Built from scratch from its inputs.
import { translate } from "../../i18n";
import {
  productInfo,
  type AccountState,
  type Alert,
  type AlertActionWord,
  type DeviceStatus,
  type LanguagePair,
  type MeetingApp,
  type Platform,
  type ProviderCredentialStatus,
  type SessionState,
  type Settings,
  type SpeakMode,
  type TrayIcon,
  type TrayMenu,
  type TrayMenuItem,
} from "../../runtime";
import { isActiveSession, isSignedIn } from "../../state";
import { presentAlert } from "../alerts/presentation";
import { formatHotkey, type HotkeyStyle } from "../shared/hotkeys";
import { autonym, channelAvailability, hasSpeech, sortedLanguages } from "../shared/languages";
import { autoPickMeetingApp, meetingAppName, meetingTitle } from "../shared/meetingApps";
import { secondsText } from "../shared/time";

/** The original-audio volumes the menu offers, beside the current one. */
export const volumeSteps: readonly number[] = [0, 10, 20, 30, 50, 100];

/** The outside data is fetched again at most this often (milliseconds). */
export const refreshIntervalMs = 1500;

/** How often the meeting's call minutes are brought up to date (milliseconds). */
export const nowIntervalMs = 15_000;

export const defaultPushToTalkKey = "Alt+Space";

const speakModes: readonly SpeakMode[] = ["pushToTalk", "continuous", "off"];

/** What a choosable entry does. */
export type TrayAction =
  | { kind: "start" }
  | { kind: "stop" }
  | { kind: "pause" }
  | { kind: "resume" }
  | { kind: "languages"; languages: LanguagePair }
  | { kind: "listen"; on: boolean }
  | { kind: "originalVolume"; percent: number }
  | { kind: "speakMode"; mode: SpeakMode }
  | { kind: "mic"; muted: boolean }
  | { kind: "overlay"; visible: boolean }
  | { kind: "warning" }
  | { kind: "openMain"; route: string | null }
  | { kind: "quit" };

/** What choosing the warning entry does. */
export type WarningAction = { kind: "alert"; alert: Alert; action: AlertActionWord } | { kind: "openMain"; route: string };

export interface TrayWarning {
  text: string;
  tone: "error" | "warning";
  /** Null: choosing it only shows the main window. */
  action: WarningAction | null;
}

/** Everything the menu is computed from. */
export interface TrayContext {
  session: SessionState | null;
  /** The other side's lag in milliseconds, or null while unknown. */
  lagMs: number | null;
  settings: Settings | null;
  account: AccountState | null;
  alerts: readonly Alert[];
  /** The running session's clock text, or null before a session has started. */
  clock: string | null;
  /** The current time (milliseconds since the epoch), for the call minutes. */
  now: number;
  deviceStatus: DeviceStatus | null;
  providers: readonly ProviderCredentialStatus[] | null;
  meetingApps: readonly MeetingApp[] | null;
  /** The text of the last start from this menu that failed, or null. */
  startError: string | null;
  platform: Platform;
  hotkeyStyle: HotkeyStyle;
}

export interface TrayModel {
  menu: TrayMenu;
  /** The meeting app the idle part, the warning and a start from the menu use. */
  meeting: MeetingApp | null;
  /** Entry id → its action; only entries with an action are here. */
  actions: Map<string, TrayAction>;
  warning: TrayWarning | null;
}

/** Null while the provider list is unknown; else whether a real provider is configured. */
export function serviceReady(providers: readonly ProviderCredentialStatus[] | null): boolean | null {
  if (providers === null) return null;
  return providers.some((p) => p.id !== "mock" && p.configured);
}

/** The app in a call (else producing audio) from the list; else the session's app while it is in a call. */
export function derivedMeeting(apps: readonly MeetingApp[] | null, session: SessionState | null): MeetingApp | null {
  const picked = autoPickMeetingApp(apps ?? []);
  if (picked !== null) return picked;
  return session?.meeting?.inCall === true ? session.meeting : null;
}

/** A language's name in the menu, marked when it has no translated speech. */
export function languageLabel(code: string): string {
  return hasSpeech(code) ? autonym(code) : `${autonym(code)} · ${translate("languages.picker.textOnly")}`;
}

const severityRank = { info: 0, warning: 1, error: 2 } as const;

/** The most severe alert; among equals the later raised; on a tie the earlier in the list. */
export function mostSevereAlert(alerts: readonly Alert[]): Alert | null {
  let best: Alert | null = null;
  for (const alert of alerts) {
    if (
      best === null ||
      severityRank[alert.severity] > severityRank[best.severity] ||
      (alert.severity === best.severity && alert.raisedAtUnixMs > best.raisedAtUnixMs)
    ) {
      best = alert;
    }
  }
  return best;
}

function alertAction(alert: Alert): WarningAction | null {
  const chosen = alert.actions.find((a) => a.primary) ?? alert.actions.find((a) => a.id !== "dismiss") ?? alert.actions[0];
  return chosen === undefined ? null : { kind: "alert", alert, action: chosen.id };
}

/**
 * The one warning the menu shows: an alert; else, while no session is under way, a failed
 * start or the virtual microphone's state.
 */
export function trayWarning(ctx: TrayContext, meeting: MeetingApp | null): TrayWarning | null {
  const alert = mostSevereAlert(ctx.alerts);
  if (alert !== null) {
    return {
      text: presentAlert(alert, ctx.deviceStatus?.microphone.name ?? null).title,
      tone: alert.severity === "error" ? "error" : "warning",
      action: alertAction(alert),
    };
  }
  if (isActiveSession(ctx.session)) return null;
  if (ctx.startError !== null) return { text: ctx.startError, tone: "error", action: null };
  const mic = ctx.deviceStatus?.virtualMic;
  if (mic === undefined || mic.state === "ok") return null;
  if (mic.detail === "virtualMic.notInstalled") {
    return {
      text: translate("tray.virtualMicNotInstalled"),
      tone: "warning",
      action: { kind: "openMain", route: "/onboarding?step=device" },
    };
  }
  if (mic.detail === "virtualMic.notSelected") {
    const app = mic.name ?? (meeting === null ? null : meetingAppName(meeting));
    if (app === null) return null;
    return {
      text: translate("tray.virtualMicNotSelected", { app }),
      tone: "warning",
      action: { kind: "openMain", route: "/onboarding?step=connect" },
    };
  }
  return null;
}

/** Collects entries and their actions; an entry without an action is always disabled. */
class MenuBuilder {
  readonly actions = new Map<string, TrayAction>();

  item(
    name: string,
    text: string,
    options: { action?: TrayAction; enabled?: boolean; checked?: boolean | null; accelerator?: string | null; icon?: TrayIcon | null } = {},
  ): TrayMenuItem {
    const id = `tray.${name}`;
    if (options.action !== undefined) this.actions.set(id, options.action);
    return {
      kind: "item",
      id,
      text,
      enabled: options.action !== undefined && (options.enabled ?? true),
      checked: options.checked ?? null,
      accelerator: options.accelerator ?? null,
      icon: options.icon ?? null,
    };
  }

  submenu(name: string, text: string, enabled: boolean, items: TrayMenuItem[]): TrayMenuItem {
    return { kind: "submenu", id: `tray.${name}`, text, enabled, items };
  }
}

const separator: TrayMenuItem = { kind: "separator" };

function languageEntries(menu: MenuBuilder, pair: LanguagePair): TrayMenuItem[] {
  const sorted = sortedLanguages();
  const side = (name: "mine" | "theirs", other: "mine" | "theirs") => {
    const current = pair[name];
    const codes = sorted.filter((code) => code !== pair[other]);
    if (!codes.includes(current)) codes.unshift(current);
    const items = codes.map((code) =>
      menu.item(`${name}.${code}`, languageLabel(code), {
        checked: code === current,
        action: { kind: "languages", languages: { ...pair, [name]: code } },
      }),
    );
    return menu.submenu(name, `${translate(`tray.${name}`)} · ${languageLabel(current)}`, true, items);
  };
  return [
    side("mine", "theirs"),
    side("theirs", "mine"),
    menu.item("swap", translate("tray.swapLanguages"), { action: { kind: "languages", languages: { mine: pair.theirs, theirs: pair.mine } } }),
  ];
}

function meetingLine(meeting: MeetingApp, now: number): string {
  let state: string;
  if (meeting.inCall) {
    const minutes = meeting.callStartedAtUnixMs === null ? 0 : Math.floor((now - meeting.callStartedAtUnixMs) / 60_000);
    state = minutes >= 1 ? translate("tray.inCallFor", { minutes }) : translate("tray.inCall");
  } else {
    state = translate("tray.playing");
  }
  return `${meetingTitle(meeting)} · ${state}`;
}

function idlePart(menu: MenuBuilder, ctx: TrayContext, meeting: MeetingApp | null): TrayMenuItem[] {
  const ready = serviceReady(ctx.providers);
  const status = ready === null ? productInfo.displayName : `${productInfo.displayName} · ${translate(ready ? "tray.serviceOk" : "tray.noProvider")}`;
  const items = [
    menu.item("status", status),
    meeting === null
      ? menu.item("meeting", translate("tray.noMeeting"), { icon: "statusNone" })
      : menu.item("meeting", meetingLine(meeting, ctx.now), { icon: "statusAvailable" }),
    separator,
    menu.item("start", translate("session.start"), {
      action: { kind: "start" },
      enabled: ctx.settings !== null,
      accelerator: ctx.settings?.hotkeys.toggleSession ?? null,
    }),
  ];
  if (ctx.settings !== null) items.push(...languageEntries(menu, ctx.settings.languages));
  return items;
}

function activePart(menu: MenuBuilder, ctx: TrayContext, session: SessionState): TrayMenuItem[] {
  const { status, channels, languages } = session;
  const hotkeys = ctx.settings?.hotkeys ?? null;
  const live = status === "live";
  const paused = status === "paused";

  let statusText = `${session.meeting === null ? productInfo.displayName : meetingTitle(session.meeting)} · ${translate(`status.${status}`)}`;
  if (ctx.clock !== null) statusText += ` ${ctx.clock}`;
  if (live && ctx.lagMs !== null) statusText += ` · ${translate("session.latency")} ${secondsText(ctx.lagMs)}`;

  const availability = channelAvailability(languages);
  const listening = channels.listen && hasSpeech(languages.mine);
  const outputName = ctx.deviceStatus?.output.name ?? translate("channels.listen.headphones");
  const listenText = `${translate("channels.listen.label")} · ${availability.listen.reason ?? outputName}`;
  const listen = availability.listen.available
    ? menu.item("listen", listenText, { checked: listening, action: { kind: "listen", on: !listening } })
    : menu.item("listen", listenText, { checked: false, enabled: false, action: { kind: "listen", on: true } });

  const current = channels.originalVolumePercent;
  const volumes = [...new Set([...volumeSteps, current])].sort((a, b) => a - b);
  const volume = menu.submenu(
    "volume",
    translate("tray.balanceValue", { percent: current }),
    listening,
    volumes.map((percent) =>
      menu.item(`volume.${percent}`, translate("tray.balanceValue", { percent }), {
        checked: percent === current,
        action: { kind: "originalVolume", percent },
      }),
    ),
  );

  const key = formatHotkey(ctx.settings?.hotkeys.pushToTalk ?? defaultPushToTalkKey, ctx.hotkeyStyle);
  const modeText =
    channels.speakMode === "pushToTalk"
      ? translate("tray.speakHold", { key })
      : channels.speakMode === "continuous"
        ? translate("tray.speakContinuous")
        : translate("tray.speakOff");
  const speak = menu.submenu(
    "speak",
    `${translate("channels.speak.label")} · ${availability.speak.reason ?? modeText}`,
    availability.speak.available && !channels.micMuted,
    speakModes.map((mode) =>
      menu.item(`speak.${mode}`, translate(`channels.speak.modes.${mode}`), {
        checked: mode === channels.speakMode,
        action: { kind: "speakMode", mode },
      }),
    ),
  );

  const items: TrayMenuItem[] = [
    menu.item("status", statusText, { icon: live ? "statusAvailable" : "statusNone" }),
    separator,
    menu.item("pause", translate(paused ? "session.resume" : "session.pause"), {
      action: { kind: paused ? "resume" : "pause" },
      enabled: live || paused,
      accelerator: hotkeys?.pause ?? null,
    }),
    menu.item("stop", translate("session.end"), {
      action: { kind: "stop" },
      enabled: status !== "stopping",
      accelerator: hotkeys?.toggleSession ?? null,
    }),
    separator,
    ...languageEntries(menu, languages),
    separator,
    listen,
    volume,
    menu.item("mic", translate("channels.mic.label"), {
      checked: !channels.micMuted,
      accelerator: hotkeys?.toggleMic ?? null,
      action: { kind: "mic", muted: !channels.micMuted },
    }),
    speak,
  ];
  if (ctx.settings?.overlayPolicy !== "never") {
    items.push(
      menu.item("overlay", translate("tray.showOverlay"), {
        checked: session.overlayVisible,
        accelerator: hotkeys?.toggleOverlay ?? null,
        action: { kind: "overlay", visible: !session.overlayVisible },
      }),
    );
  }
  return items;
}

/** The whole menu and its actions. */
export function buildTrayMenu(ctx: TrayContext): TrayModel {
  const menu = new MenuBuilder();
  const meeting = derivedMeeting(ctx.meetingApps, ctx.session);
  const warning = trayWarning(ctx, meeting);
  const mac = ctx.platform === "macos";

  const items =
    ctx.session !== null && isActiveSession(ctx.session) ? activePart(menu, ctx, ctx.session) : idlePart(menu, ctx, meeting);
  items.push(separator);
  if (warning !== null) {
    items.push(
      menu.item("warning", warning.text, {
        icon: warning.tone === "error" ? "statusUnavailable" : "statusPartiallyAvailable",
        action: { kind: "warning" },
      }),
      separator,
    );
  }
  items.push(
    menu.item("openMain", translate("tray.openMain"), { action: { kind: "openMain", route: null } }),
    menu.item("settings", translate("tray.settings"), {
      accelerator: mac ? "Super+," : null,
      action: { kind: "openMain", route: "/settings" },
    }),
    separator,
    isSignedIn(ctx.account)
      ? menu.item("account", ctx.account?.account?.name ?? "", { action: { kind: "openMain", route: "/settings/account" } })
      : menu.item("account", translate("account.tray.signIn"), { action: { kind: "openMain", route: null } }),
    menu.item("quit", translate("tray.quit"), { accelerator: mac ? "Super+Q" : null, action: { kind: "quit" } }),
  );
  return { menu: { items }, meeting, actions: menu.actions, warning };
}
