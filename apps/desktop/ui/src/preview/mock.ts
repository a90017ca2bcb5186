// The browser preview: a stand-in for the application inside the page, so that the
// pages run in an ordinary browser (design work, demonstrations, and the browser tests).
import { normalizeError } from "../runtime/errors";
import { platform } from "../runtime/platform";
import type { AlertKindWord, Settings } from "../runtime/records";
import type { AccessibilityPrefs, CommandArgs, UiRuntime, Unlisten } from "../runtime/types";
import { MockEngine } from "./engine";
import {
  createHandlers,
  noBrowserActions,
  pageBrowserActions,
  setAccessibility,
  type BrowserActions,
  type MockHandler,
  type MockHandlers,
} from "./handlers";
import { alertKinds } from "./samples";
import { readMockOptions, type MockOptions } from "./options";

/** How long a command takes to answer in the preview, in milliseconds. */
export const replyDelayMs = 8;

/** The names under which the window operations of a page appear among its sent commands. */
export const previewWindowCommands = {
  setCurrentSize: "window:set_current_size",
  setCurrentHeightKeepingBottom: "window:set_current_height_keeping_bottom",
  startDragging: "window:start_dragging",
  toggleMaximize: "window:internal_toggle_maximize",
} as const;

/** A command as the page sent it (window operations included, see `previewWindowCommands`). */
export interface SentCommand {
  command: string;
  args: CommandArgs;
}

/** What a developer (or a test) can do to the running preview; the page's `__qxMock`. */
export interface MockControls {
  /** Changes the simulated system accessibility preferences and sends "app:accessibility". */
  setAccessibility(prefs: AccessibilityPrefs): void;
  /** Raises an alert of that kind, as the application would. */
  raiseAlert(kind: AlertKindWord): void;
  /** The alert kinds `raiseAlert` knows. */
  readonly alertKinds: readonly AlertKindWord[];
  /** A copy of the simulated settings, for tests that announce a change of them. */
  settings(): Settings;
  /** Sends an event to the page as the application would. */
  emit(event: string, payload?: unknown): void;
  /** The commands and window operations the page has sent so far, oldest first (copies). */
  sentCommands(): SentCommand[];
  /** Forgets the commands sent so far. */
  clearSentCommands(): void;
  /**
   * Answers `command` with `handler` from now on (tests that need the application's answers
   * to develop in a way the simulation does not); `handler` also gets the preview's own
   * handler of the command. Null restores the preview's answer.
   */
  answer(command: string, handler: ((args: CommandArgs, preview: MockHandler | undefined) => unknown) | null): void;
}

export interface MockRuntime extends UiRuntime {
  readonly options: MockOptions;
  /** Typed by the command map; tests may add handlers under any name. */
  readonly handlers: MockHandlers & Record<string, MockHandler | undefined>;
  /** Takes any name: one the preview does not know fails as "No mock for …". */
  invoke(command: string, args?: CommandArgs): Promise<unknown>;
  readonly engine: MockEngine;
  readonly controls: MockControls;
  /** Stops all timers of the simulation. */
  dispose(): void;
}

type Listener = (payload: unknown) => void;

/** Builds a preview runtime; the browser actions default to doing nothing. */
export function createMockRuntime(options: MockOptions, actions: BrowserActions = noBrowserActions): MockRuntime {
  const listeners = new Map<string, Set<Listener>>();
  const sent: SentCommand[] = [];
  const answers = new Map<string, MockHandler>();

  // Each event is delivered in the next microtask, with one copy of the payload that
  // all listeners of the event share; a listener removed meanwhile gets nothing.
  const emit = (event: string, payload?: unknown) => {
    const registered = listeners.get(event);
    if (registered === undefined || registered.size === 0) return;
    const targets = [...registered];
    const copy = payload === undefined ? undefined : structuredClone(payload);
    queueMicrotask(() => {
      for (const listener of targets) {
        if (!registered.has(listener)) continue;
        try {
          listener(copy);
        } catch (failure) {
          reportListenerFailure(failure);
        }
      }
    });
  };

  const engine = new MockEngine(options, emit);
  const handlers = createHandlers(engine, actions) as MockRuntime["handlers"];

  const record = (command: string, args: CommandArgs) => {
    sent.push({ command, args: structuredClone(args) });
  };

  const invoke = async (command: string, args?: CommandArgs): Promise<unknown> => {
    const sentArgs = structuredClone(args ?? {});
    sent.push({ command, args: sentArgs });
    const handler = answers.get(command) ?? handlers[command];
    if (handler === undefined) {
      throw { code: "internal", message: `No mock for ${command}` };
    }
    // The handler runs when the reply is due; an asynchronous handler may answer later.
    return await new Promise<void>((resolve) => setTimeout(resolve, replyDelayMs))
      .then(() => handler(structuredClone(sentArgs)))
      .then((reply) => (reply === undefined ? null : structuredClone(reply)))
      .catch((failure: unknown) => {
        throw normalizeError(failure);
      });
  };

  const listen = (event: string, handler: Listener): Promise<Unlisten> => {
    let set = listeners.get(event);
    if (set === undefined) {
      set = new Set();
      listeners.set(event, set);
    }
    // A wrapper per subscription, so that the same handler may subscribe twice.
    const listener: Listener = (payload) => handler(payload);
    set.add(listener);
    const registered = set;
    return Promise.resolve(() => {
      registered.delete(listener);
    });
  };

  const controls: MockControls = {
    setAccessibility: (prefs) => setAccessibility(engine, prefs),
    raiseAlert: (kind) => {
      engine.raiseAlert(kind);
    },
    alertKinds,
    settings: () => structuredClone(engine.settings),
    emit,
    sentCommands: () => structuredClone(sent),
    clearSentCommands: () => {
      sent.length = 0;
    },
    answer: (command, handler) => {
      if (handler === null) answers.delete(command);
      else answers.set(command, (args) => handler(args, handlers[command]));
    },
  };

  return {
    options,
    handlers,
    engine,
    controls,
    invoke,
    listen,
    // The window operations change nothing here; they are recorded with the commands
    // so that a test can see which size the page asked for.
    windows: {
      setCurrentSize: async (width, height) => record(previewWindowCommands.setCurrentSize, { width, height }),
      setCurrentHeightKeepingBottom: async (height) => record(previewWindowCommands.setCurrentHeightKeepingBottom, { height }),
      startDragging: async () => record(previewWindowCommands.startDragging, {}),
      toggleMaximize: async () => record(previewWindowCommands.toggleMaximize, {}),
    },
    dispose: () => engine.dispose(),
  };
}

function reportListenerFailure(failure: unknown): void {
  // Surfaces like any uncaught page error (and so reaches the page's error hooks).
  if (typeof globalThis.reportError === "function") globalThis.reportError(failure);
  else console.error(failure);
}

declare global {
  interface Window {
    __qxMock?: MockControls;
  }
}

let pageRuntime: MockRuntime | null = null;

// What the application learns from the system: the push-to-talk key (Alt with Space;
// releasing either key releases it) and whether the main window is on screen.
function installPageHooks(engine: MockEngine): void {
  window.addEventListener("keydown", (event) => {
    if (event.code === "Space" && event.altKey) {
      event.preventDefault();
      engine.setPushToTalk(true);
    }
  });
  window.addEventListener("keyup", (event) => {
    if (event.code === "Space" || event.key === "Alt") engine.setPushToTalk(false);
  });
  const reportVisibility = () => engine.setMainVisible(document.visibilityState === "visible");
  document.addEventListener("visibilitychange", reportVisibility);
  reportVisibility();
}

/** The page's one preview runtime, created on first call from the page URL. */
export function getMockRuntime(): MockRuntime {
  if (pageRuntime === null) {
    const options = readMockOptions(location.search, document.documentElement.dataset.window, platform());
    pageRuntime = createMockRuntime(options, pageBrowserActions);
    window.__qxMock = pageRuntime.controls;
    const engine = pageRuntime.engine;
    const { alert } = options;
    if (alert !== null && (alertKinds as readonly string[]).includes(alert)) {
      engine.after(600, () => engine.raiseAlert(alert as AlertKindWord));
    }
    installPageHooks(engine);
  }
  return pageRuntime;
}
