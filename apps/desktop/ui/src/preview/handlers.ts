import { commandNames as c, eventNames } from "../runtime/names";
import type { AccessibilityPrefs, CommandArgs } from "../runtime/types";
import type { MockEngine } from "./engine";

/** Answers one command from the simulation: a reply (or a promise of one), or a thrown AppError. */
export type MockHandler = (args: CommandArgs) => unknown;

/** What the preview does in the browser where the application would act on its windows. */
export interface BrowserActions {
  /** Shows the main window, at a route when one is given. */
  showMainWindow(route: string | null): void;
  /** Opens the system settings at `place` for the permission `kind`. */
  openSystemSettings(place: string, kind: string): void;
  /** Quits the application. */
  quitApp(): void;
}

export const noBrowserActions: BrowserActions = {
  showMainWindow() {},
  openSystemSettings() {},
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
  quitApp() {
    document.documentElement.dataset.mockQuit = "true";
  },
};

/** The preview's answer to each command it knows; a name without a handler fails as "No mock for …". */
export function createHandlers(engine: MockEngine, actions: BrowserActions): Record<string, MockHandler> {
  return {
    [c.showMainWindow]: ({ route }) => {
      actions.showMainWindow(typeof route === "string" ? route : null);
      return null;
    },
    [c.setTrayMenu]: ({ request }) => {
      engine.trayMenu = request;
      return null;
    },
    [c.quitApp]: () => {
      actions.quitApp();
      return null;
    },
    [c.logUiError]: ({ line }) => {
      engine.uiLog.push(String(line));
      return null;
    },
    [c.getAccessibilityPrefs]: () => engine.accessibility,
  };
}

/** Changes the simulated system preferences and announces them, as the system would. */
export function setAccessibility(engine: MockEngine, prefs: AccessibilityPrefs): void {
  engine.accessibility = { ...prefs };
  engine.emit(eventNames.accessibilityChanged, engine.accessibility);
}
