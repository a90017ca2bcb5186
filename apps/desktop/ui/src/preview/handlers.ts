import type { CommandName } from "../runtime/names";
import type { CommandArgsOf, CommandReply } from "../runtime/protocol";
import type { AccessibilityPrefs, CommandArgs } from "../runtime/types";
import type { Alert, AlertActionWord, HotkeyAction, Hotkeys } from "../runtime/records";
import type { MockEngine } from "./engine";
import { mockTiming } from "./engine";
import { PreviewGlossary } from "./glossary";
import { meetingListHandlers } from "./meetingLists";
import { defaultHotkeys, sameBinding } from "../model/hotkeys";
import { sampleAccount, sampleDeviceStatus, sampleOutputDevices, sampleSignIn } from "./samples";

/** Answers one command from the simulation: a reply (or a promise of one), or a thrown AppError. */
export type MockHandler = (args: CommandArgs) => unknown;

/** The preview's handler of each command, typed by the command map. */
export type MockHandlers = {
  [C in CommandName]?: (args: CommandArgsOf<C>) => CommandReply<C> | Promise<CommandReply<C>>;
};


/** What the preview does in the browser where the application would act on its windows. */
export interface BrowserActions {
  /** Shows the main window, at a route when one is given. */
  showMainWindow(route: string | null): void;
  /** Opens the system settings at `place` for the permission `kind`. */
  openSystemSettings(place: string, kind: string): void;
  /** Opens one of the account site's pages in the browser. */
  openAccountPage(page: string): void;
  /** Quits the application. */
  quitApp(): void;
}

export const noBrowserActions: BrowserActions = {
  showMainWindow() {},
  openSystemSettings() {},
  openAccountPage() {},
  quitApp() {},
};

/** The actions of a real browser tab. */
export const pageBrowserActions: BrowserActions = {
  showMainWindow(route) {
    window.open(route !== null ? `/#${route}` : "/", "qx-main");
  },
  openSystemSettings(place, kind) {
    console.info(`[mock] would open ${place} ${kind}`);
  },
  openAccountPage(page) {
    console.info(`[mock] would open the account page ${page}`);
  },
  quitApp() {
    document.documentElement.dataset.mockQuit = "true";
  },
};

const settingsPlaces = { microphone: "Privacy_Microphone", systemAudio: "Privacy_ScreenCapture" } as const;

/** The preview's answer to each command it knows; a name without a handler fails as "No mock for …". */
export function createHandlers(engine: MockEngine, actions: BrowserActions): MockHandlers {
  const glossary = new PreviewGlossary(() => engine.settings);
  const { meetings, providers } = engine;
  return {
    ...meetingListHandlers(meetings),
    get_session_snapshot: () => engine.snapshot(),
    start_session: ({ request }) => engine.startSession(request),
    stop_session: () => {
      engine.stopSession();
      return null;
    },
    pause_session: () => {
      engine.pauseOrResume("paused");
      return null;
    },
    resume_session: () => {
      engine.pauseOrResume("live");
      return null;
    },
    set_channel: ({ request }) => {
      const channels = { ...engine.state.channels };
      if (request.subtitles != null) channels.subtitles = request.subtitles;
      if (request.listen != null) channels.listen = request.listen;
      if (request.speakMode != null) channels.speakMode = request.speakMode;
      if (request.micMuted != null) channels.micMuted = request.micMuted;
      engine.publishState({ channels });
      return null;
    },
    set_push_to_talk: ({ pressed }) => {
      engine.setPushToTalk(pressed);
      return null;
    },
    set_original_volume: ({ percent }) => {
      if (!Number.isInteger(percent) || percent < 0 || percent > 100) {
        throw { code: "invalid_argument", message: "volume must be 0-100" };
      }
      engine.publishState({ channels: { ...engine.state.channels, originalVolumePercent: percent } });
      return null;
    },
    set_languages: ({ request }) => {
      engine.publishState({ languages: { ...request } });
      return null;
    },
    set_overlay_visible: ({ visible }) => {
      engine.setOverlayVisible(visible);
      return null;
    },
    list_glossary: ({ request }) => glossary.list(request),
    upsert_glossary_term: ({ request }) => glossary.upsert(request),
    delete_glossary_term: ({ id }) => {
      glossary.delete(id);
      return null;
    },
    import_glossary_csv: ({ request }) => glossary.importCsv(request),
    get_meeting: ({ id }) => meetings.get(id),
    refresh_meeting_summary: ({ id }) => meetings.refresh(id),
    request_meeting_summary: ({ id }) => meetings.request(id),
    set_action_item_done: ({ request }) => {
      meetings.setActionItemDone(request.meetingId, request.index, request.done);
      return null;
    },
    get_device_status: () => sampleDeviceStatus(engine.settings, engine.virtualMic),
    list_output_devices: () => [...sampleOutputDevices],
    get_provider_status: () => providers,
    save_provider_credential: ({ request }) => {
      if (typeof request.value !== "string" || request.value.trim() === "") throw { code: "invalid_argument", message: "the credential is empty" };
      const provider = providers.find((p) => p.id === request.id);
      if (provider === undefined) throw { code: "invalid_argument", message: `unknown provider ${request.id}` };
      provider.configured = true;
      provider.credentialSource = "keychain";
      return null;
    },
    get_permissions: () => ({ ...engine.permissions }),
    request_permission: ({ kind }) => {
      // The simulated user allows whatever is asked.
      engine.permissions[kind] = "granted";
      return "granted";
    },
    install_virtual_mic: ({ prompt }) => {
      if (typeof prompt !== "string" || prompt.trim() === "") throw { code: "invalid_argument", message: "an install prompt is needed" };
      engine.virtualMic = "notSelected";
      engine.driver = { ...engine.driver, installedVersion: engine.driver.bundledVersion, needsReinstall: false };
      return true;
    },
    list_meeting_apps: () => [engine.meetingApp],
    open_system_settings: ({ kind }) => {
      actions.openSystemSettings(settingsPlaces[kind], kind);
      return null;
    },
    get_active_alerts: () => [...engine.alerts.values()],
    run_alert_action: ({ request }) => {
      const alert = engine.alerts.get(request.alertId);
      if (alert === undefined) throw { code: "not_found", message: `alert ${request.alertId}` };
      imitateAlertAction(engine, actions, alert, request.action);
      engine.clearAlert(request.alertId);
      return null;
    },
    get_settings: () => engine.settings,
    update_settings: ({ settings }) => engine.saveSettings(settings),
    set_hotkey: ({ request }) => {
      const shortcut = request.shortcut ?? defaultHotkeys[request.action];
      checkShortcut(engine.settings.hotkeys, request.action, shortcut);
      return engine.saveSettings({ ...engine.settings, hotkeys: { ...engine.settings.hotkeys, [request.action]: shortcut } });
    },
    suspend_hotkeys: ({ suspended }) => {
      engine.hotkeysSuspended = suspended;
      return null;
    },
    get_accessibility_prefs: () => engine.accessibility,
    get_account: () => engine.account,
    sign_in: () => {
      if (engine.account.status === "waiting") return engine.account;
      const waiting = engine.publishAccount({ ...sampleAccount("signedOut", Date.now()), status: "waiting", signIn: sampleSignIn(Date.now()) });
      engine.after(mockTiming.signIn, () => {
        if (engine.account.status === "waiting") engine.publishAccount(sampleAccount("signedIn", Date.now()));
      });
      return waiting;
    },
    cancel_sign_in: () =>
      engine.account.status === "waiting"
        ? engine.publishAccount({ ...sampleAccount("signedOut", Date.now()), signInError: "cancelled" })
        : engine.account,
    sign_out: () => {
      if (engine.state.status !== "idle") engine.stopSession();
      return engine.publishAccount({ ...sampleAccount("signedOut", Date.now()), signedOutReason: "userSignedOut" });
    },
    refresh_account: () => engine.account,
    open_account_page: ({ page }) => {
      actions.openAccountPage(page);
      return null;
    },
    get_update_state: () => engine.update,
    check_for_updates: () => engine.publishUpdate({ ...engine.update, lastCheckedMs: Date.now() }),
    install_update: () => {
      const { status } = engine.state;
      if (status === "live" || status === "paused" || status === "starting") {
        throw { code: "update.session_active", message: "end the session before installing the update" };
      }
      if (engine.update.status !== "ready") throw { code: "update.not_ready", message: "no downloaded update to install" };
      return null;
    },
    get_driver_status: () => engine.driver,
    show_main_window: ({ route }) => {
      actions.showMainWindow(route);
      return null;
    },
    set_tray_menu: ({ request }) => {
      engine.trayMenu = request;
      return null;
    },
    quit_app: () => {
      actions.quitApp();
      return null;
    },
    log_ui_error: ({ line }) => {
      engine.uiLog.push(String(line));
      return null;
    },
  };
}

/** A simple imitation of what an alert's action does in the application. */
function imitateAlertAction(engine: MockEngine, actions: BrowserActions, alert: Alert, action: AlertActionWord): void {
  const { channels } = engine.state;
  switch (action) {
    case "resumeListen":
      engine.publishState({ channels: { ...channels, listen: true } });
      return;
    case "keepContinuousSpeak":
      engine.publishState({ channels: { ...channels, speakMode: "continuous" } });
      return;
    case "hideOverlayWhileSharing":
      engine.setOverlayVisible(false);
      return;
    case "restartTranslation":
      if (engine.state.status === "idle") {
        // A start that fails later says so in the session state; the alert's action is done.
        const started = engine.startSession({ languages: engine.state.languages, channels, saveTranscript: engine.settings.saveTranscripts });
        if (started instanceof Promise) started.catch(() => {});
      }
      return;
    case "useStandardVoice":
      engine.saveSettings({ ...engine.settings, voiceCloneEnabled: false });
      return;
    case "openProviderSettings":
    case "signIn":
    case "openAccount":
      actions.showMainWindow("/settings/account");
      return;
    case "openUpdateSettings":
      actions.showMainWindow("/settings/update");
      return;
    case "showSetupGuide":
      actions.showMainWindow(alert.kind.kind === "driverNotInstalled" ? "/onboarding?step=device" : "/onboarding?step=connect");
      return;
    case "openSystemSettings": {
      const kind = alert.kind.kind === "permissionMissing" ? alert.kind.permission : "microphone";
      actions.openSystemSettings(settingsPlaces[kind], kind);
      return;
    }
    default:
      return;
  }
}

const hotkeyModifiers = new Set(["CTRL", "CONTROL", "ALT", "OPTION", "SUPER", "CMD", "COMMAND", "META"]);

// Refuses a binding as the application does: at least two parts with Ctrl, Alt or
// Super among them, not the system's own Super+Space, and not another action's keys.
function checkShortcut(hotkeys: Hotkeys, action: HotkeyAction, shortcut: string): void {
  const parts = shortcut.split("+").map((part) => part.trim());
  if (parts.length < 2 || parts.some((part) => part === "") || !parts.some((part) => hotkeyModifiers.has(part.toUpperCase()))) {
    throw { code: "hotkey.invalid", message: `not a shortcut: ${shortcut}` };
  }
  if (sameBinding(shortcut, "Super+Space")) throw { code: "hotkey.taken", message: "the system uses Super+Space" };
  for (const [other, binding] of Object.entries(hotkeys)) {
    if (other !== action && sameBinding(binding, shortcut)) throw { code: "hotkey.duplicate", message: `already used by ${other}` };
  }
}

/** Changes the simulated system preferences and announces them, as the system would. */
export function setAccessibility(engine: MockEngine, prefs: AccessibilityPrefs): void {
  engine.accessibility = { ...prefs };
  engine.emit("app:accessibility", engine.accessibility);
}
