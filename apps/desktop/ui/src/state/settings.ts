// The user's settings as the page mirrors them, and optimistic changes to them.
import { create } from "zustand";
import { updateSettings, type Settings } from "../runtime";
import { reportError } from "./alerts";

export interface SettingsStoreState {
  /** The whole record as the application sent it; null until it arrives. */
  settings: Settings | null;
  set(settings: Settings): void;
}

export const settingsStore = create<SettingsStoreState>()((set) => ({
  settings: null,
  set: (settings) => set({ settings }),
}));

/**
 * Changes the settings as a whole record: shown at once, then saved. On success the
 * application's saved copy is kept; on failure the record before the change comes
 * back (over any change announced meanwhile) and the error is shown. Returns whether
 * the change was saved; false without sending anything while no settings are loaded.
 */
export async function changeSettings(change: (current: Settings) => Settings): Promise<boolean> {
  const store = settingsStore.getState();
  const previous = store.settings;
  if (previous === null) return false;
  const next = change(previous);
  store.set(next);
  try {
    const saved = await updateSettings(next);
    settingsStore.getState().set(saved);
    return true;
  } catch (failure) {
    settingsStore.getState().set(previous);
    reportError(failure);
    return false;
  }
}
