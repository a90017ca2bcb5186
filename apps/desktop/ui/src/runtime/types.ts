import type { CommandName, EventName } from "./names";

/** A command failure as page code sees it. "internal" is the one code made on the client side. */
export interface AppError {
  code: string;
  message: string;
}

/** The application's accessibility preferences (also the page's first guess from media queries). */
export interface AccessibilityPrefs {
  reduceTransparency: boolean;
  increaseContrast: boolean;
  reduceMotion: boolean;
}

export type Platform = "macos" | "windows";

/** The window labels of the application; each page runs in one of them. */
export type WindowLabel = "main" | "overlay" | "tray";

/** Arguments of a command: one JSON object. */
export type CommandArgs = Record<string, unknown>;

/** Releases an event subscription. */
export type Unlisten = () => void | Promise<void>;

/** Size operations on the page's own window. */
export interface WindowOps {
  /** Sets the current window's size in logical (scale-independent) units. */
  setCurrentSize(width: number, height: number): Promise<void>;
  /** Sets the window's height, moving it so that its bottom edge stays where it was. */
  setCurrentHeightKeepingBottom(height: number): Promise<void>;
  /** Starts moving the window with the pointer that is pressed now. */
  startDragging(): Promise<void>;
  /** Maximizes the window, or restores it when it is maximized. */
  toggleMaximize(): Promise<void>;
}

/**
 * How a page reaches the application. One per page: the native runtime inside the
 * application, the preview runtime in an ordinary browser.
 */
export interface UiRuntime {
  /**
   * Sends a named command; resolves with its JSON reply or rejects with the raw failure
   * value. The typed face over it is `invokeCommand`.
   */
  invoke(command: CommandName, args?: CommandArgs): Promise<unknown>;
  /** Subscribes to a named event; the handler receives the payload only. The typed face is `listenEvent`. */
  listen(event: EventName, handler: (payload: unknown) => void): Promise<Unlisten>;
  windows: WindowOps;
}
