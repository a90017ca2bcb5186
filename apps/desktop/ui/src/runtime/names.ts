// Generated from apps/desktop/ipc/commands.json by `npm run gen:ipc`; do not edit.
// The commands a page may send and the events it may receive, with their types.
import type * as R from "./records";

/** Every command a page may send, by camel-case key, in table order. */
export const commandNames = {
  getSessionSnapshot: "get_session_snapshot",
  startSession: "start_session",
  stopSession: "stop_session",
  pauseSession: "pause_session",
  resumeSession: "resume_session",
  setChannel: "set_channel",
  setPushToTalk: "set_push_to_talk",
  setOriginalVolume: "set_original_volume",
  setLanguages: "set_languages",
  setOverlayVisible: "set_overlay_visible",
  listMeetingApps: "list_meeting_apps",
  getDeviceStatus: "get_device_status",
  listOutputDevices: "list_output_devices",
  getPermissions: "get_permissions",
  requestPermission: "request_permission",
  runAlertAction: "run_alert_action",
  listMeetings: "list_meetings",
  getMeeting: "get_meeting",
  listMeetingSegments: "list_meeting_segments",
  deleteMeeting: "delete_meeting",
  exportMeeting: "export_meeting",
  listGlossary: "list_glossary",
  upsertGlossaryTerm: "upsert_glossary_term",
  deleteGlossaryTerm: "delete_glossary_term",
  importGlossaryCsv: "import_glossary_csv",
  getSettings: "get_settings",
  updateSettings: "update_settings",
  getProviderStatus: "get_provider_status",
  saveProviderCredential: "save_provider_credential",
  getActiveAlerts: "get_active_alerts",
  showMainWindow: "show_main_window",
  setTrayMenu: "set_tray_menu",
  setHotkey: "set_hotkey",
  suspendHotkeys: "suspend_hotkeys",
  quitApp: "quit_app",
  logUiError: "log_ui_error",
  getAccessibilityPrefs: "get_accessibility_prefs",
  setActionItemDone: "set_action_item_done",
  openSystemSettings: "open_system_settings",
  installVirtualMic: "install_virtual_mic",
  listOpenActionItems: "list_open_action_items",
  getAccount: "get_account",
  signIn: "sign_in",
  cancelSignIn: "cancel_sign_in",
  signOut: "sign_out",
  refreshAccount: "refresh_account",
  openAccountPage: "open_account_page",
  getUpdateState: "get_update_state",
  checkForUpdates: "check_for_updates",
  installUpdate: "install_update",
  getDriverStatus: "get_driver_status",
  refreshMeetingSummary: "refresh_meeting_summary",
  requestMeetingSummary: "request_meeting_summary",
} as const;

export type CommandKey = keyof typeof commandNames;
export type CommandName = (typeof commandNames)[CommandKey];

/** The same command names as a plain list, in table order: what the browser preview must answer. */
export const allCommands: readonly CommandName[] = Object.values(commandNames);

/** Each command's argument object and reply. */
export interface CommandMap {
  get_session_snapshot: { args: Record<string, never>; reply: R.SessionSnapshot };
  start_session: { args: { request: R.StartSessionRequest }; reply: R.SessionSnapshot };
  stop_session: { args: Record<string, never>; reply: null };
  pause_session: { args: Record<string, never>; reply: null };
  resume_session: { args: Record<string, never>; reply: null };
  set_channel: { args: { request: R.ChannelUpdate }; reply: null };
  set_push_to_talk: { args: { pressed: boolean }; reply: null };
  set_original_volume: { args: { percent: number }; reply: null };
  set_languages: { args: { request: R.LanguagePair }; reply: null };
  set_overlay_visible: { args: { visible: boolean }; reply: null };
  list_meeting_apps: { args: Record<string, never>; reply: R.MeetingApp[] };
  get_device_status: { args: Record<string, never>; reply: R.DeviceStatus };
  list_output_devices: { args: Record<string, never>; reply: R.OutputDevice[] };
  get_permissions: { args: Record<string, never>; reply: R.Permissions };
  request_permission: { args: { kind: R.PermissionKind }; reply: R.PermissionStatus };
  run_alert_action: { args: { request: R.AlertActionRequest }; reply: null };
  list_meetings: { args: { request: R.MeetingListQuery }; reply: R.MeetingPage };
  get_meeting: { args: { id: string }; reply: R.MeetingDetail };
  list_meeting_segments: { args: { request: R.SegmentQuery }; reply: R.SegmentPage };
  delete_meeting: { args: { id: string }; reply: null };
  export_meeting: { args: { request: R.ExportMeetingRequest }; reply: null };
  list_glossary: { args: { request: R.GlossaryQuery }; reply: R.GlossaryTerm[] };
  upsert_glossary_term: { args: { request: R.GlossaryTermInput }; reply: R.GlossaryTerm };
  delete_glossary_term: { args: { id: string }; reply: null };
  import_glossary_csv: { args: { request: R.ImportGlossaryRequest }; reply: R.GlossaryImportResult };
  get_settings: { args: Record<string, never>; reply: R.Settings };
  update_settings: { args: { settings: R.Settings }; reply: R.Settings };
  get_provider_status: { args: Record<string, never>; reply: R.ProviderCredentialStatus[] };
  save_provider_credential: { args: { request: R.ProviderCredentialInput }; reply: null };
  get_active_alerts: { args: Record<string, never>; reply: R.Alert[] };
  show_main_window: { args: { route: string | null }; reply: null };
  set_tray_menu: { args: { request: R.TrayMenu }; reply: null };
  set_hotkey: { args: { request: R.HotkeyUpdate }; reply: R.Settings };
  suspend_hotkeys: { args: { suspended: boolean }; reply: null };
  quit_app: { args: Record<string, never>; reply: null };
  log_ui_error: { args: { line: string }; reply: null };
  get_accessibility_prefs: { args: Record<string, never>; reply: R.AccessibilityPrefs };
  set_action_item_done: { args: { request: R.ActionItemUpdate }; reply: null };
  open_system_settings: { args: { kind: R.PermissionKind }; reply: null };
  install_virtual_mic: { args: { prompt: string }; reply: boolean };
  list_open_action_items: { args: { limit: number }; reply: R.OpenActionItem[] };
  get_account: { args: Record<string, never>; reply: R.AccountState };
  sign_in: { args: Record<string, never>; reply: R.AccountState };
  cancel_sign_in: { args: Record<string, never>; reply: R.AccountState };
  sign_out: { args: { request: R.SignOutRequest }; reply: R.AccountState };
  refresh_account: { args: Record<string, never>; reply: R.AccountState };
  open_account_page: { args: { page: R.AccountPage }; reply: null };
  get_update_state: { args: Record<string, never>; reply: R.UpdateState };
  check_for_updates: { args: Record<string, never>; reply: R.UpdateState };
  install_update: { args: Record<string, never>; reply: null };
  get_driver_status: { args: Record<string, never>; reply: R.DriverStatus };
  refresh_meeting_summary: { args: { id: string }; reply: R.SummaryStatus };
  request_meeting_summary: { args: { id: string }; reply: R.SummaryStatus };
}

/** Every event the application sends to the pages, by key, in table order. */
export const eventNames = {
  sessionState: "session:state",
  sessionSegment: "session:segment",
  sessionLevels: "session:levels",
  sessionMetrics: "session:metrics",
  appAlert: "app:alert",
  appAlertCleared: "app:alert-cleared",
  meetingDetected: "meeting:detected",
  settingsChanged: "settings:changed",
  accessibilityChanged: "app:accessibility",
  appNavigate: "app:navigate",
  accountChanged: "account:changed",
  updateState: "update:state",
  meetingUpdated: "meeting:updated",
  traySelected: "tray:selected",
  trayOpening: "tray:opening",
} as const;

export type EventKey = keyof typeof eventNames;
export type EventName = (typeof eventNames)[EventKey];

export const allEvents: readonly EventName[] = Object.values(eventNames);

/** Each event's payload. */
export interface EventMap {
  "session:state": R.SessionState;
  "session:segment": R.SegmentEvent;
  "session:levels": R.SessionLevels;
  "session:metrics": R.SessionMetrics;
  "app:alert": R.Alert;
  "app:alert-cleared": string;
  "meeting:detected": R.MeetingApp | null;
  "settings:changed": R.Settings;
  "app:accessibility": R.AccessibilityPrefs;
  "app:navigate": string;
  "account:changed": R.AccountState;
  "update:state": R.UpdateState;
  "meeting:updated": string;
  "tray:selected": string;
  "tray:opening": null;
}
