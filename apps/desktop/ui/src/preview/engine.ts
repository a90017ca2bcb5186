import type { AccessibilityPrefs } from "../runtime/types";
import type { MockOptions } from "./options";

/** Delivers one event to the page's listeners. */
export type Emit = (event: string, payload?: unknown) => void;

/**
 * The simulated application behind the browser preview: sample data and the state the
 * commands change. It emits the application's events and owns every simulation timer,
 * so that `dispose` stops them all.
 */
export class MockEngine {
  /** The system's accessibility preferences as the preview pretends them. */
  accessibility: AccessibilityPrefs;
  /** Lines the page wrote to the application log, oldest first. */
  readonly uiLog: string[] = [];
  /** The last tray menu the tray page handed over, or null. */
  trayMenu: unknown = null;

  private readonly timers = new Set<ReturnType<typeof setTimeout>>();
  private readonly intervals = new Set<ReturnType<typeof setInterval>>();
  private disposed = false;

  constructor(
    readonly options: MockOptions,
    readonly emit: Emit,
  ) {
    this.accessibility = { ...options.a11y };
  }

  /** Runs `fn` once after `ms` milliseconds, unless the engine is disposed first. */
  after(ms: number, fn: () => void): void {
    if (this.disposed) return;
    const id = setTimeout(() => {
      this.timers.delete(id);
      fn();
    }, ms);
    this.timers.add(id);
  }

  /** Runs `fn` every `ms` milliseconds until the engine is disposed; returns a stop function. */
  every(ms: number, fn: () => void): () => void {
    if (this.disposed) return () => {};
    const id = setInterval(fn, ms);
    this.intervals.add(id);
    return () => {
      clearInterval(id);
      this.intervals.delete(id);
    };
  }

  /** Stops every timer of the simulation. */
  dispose(): void {
    this.disposed = true;
    for (const id of this.timers) clearTimeout(id);
    for (const id of this.intervals) clearInterval(id);
    this.timers.clear();
    this.intervals.clear();
  }
}
