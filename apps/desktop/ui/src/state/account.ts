// The account and update states as the page mirrors them.
import { create } from "zustand";
import { getDriverStatus, type AccountState, type DriverStatus, type UpdateState } from "../runtime";
import { reportError } from "./alerts";

export interface AccountStoreState {
  state: AccountState | null;
  set(state: AccountState): void;
}

export const accountStore = create<AccountStoreState>()((set) => ({
  state: null,
  set: (state) => set({ state }),
}));

/** Runs an account command and keeps the state it replies; a failure becomes an error notice. */
export async function runAccountCommand(command: () => Promise<AccountState>): Promise<void> {
  try {
    accountStore.getState().set(await command());
  } catch (failure) {
    reportError(failure);
  }
}

export interface UpdateStoreState {
  state: UpdateState | null;
  /** The virtual-microphone driver's status, or null until fetched. */
  driver: DriverStatus | null;
  set(state: UpdateState): void;
  setDriver(driver: DriverStatus): void;
}

export const updateStore = create<UpdateStoreState>()((set) => ({
  state: null,
  driver: null,
  set: (state) => set({ state }),
  setDriver: (driver) => set({ driver }),
}));

/** Fetches the driver status into the update store; a failure becomes an error notice. */
export async function refreshDriverStatus(): Promise<void> {
  try {
    updateStore.getState().setDriver(await getDriverStatus());
  } catch (failure) {
    reportError(failure);
  }
}

/** Whether the available update must be installed before translating. */
export function isMandatoryUpdate(state: UpdateState | null | undefined): boolean {
  return state?.available?.mandatory === true;
}

/** Whether the user is signed in: the state says so and holds the account. */
export function isSignedIn(state: AccountState | null | undefined): boolean {
  return state?.status === "signedIn" && state.account !== null;
}
