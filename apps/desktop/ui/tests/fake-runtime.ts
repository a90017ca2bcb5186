// A scripted page runtime for unit tests: commands wait until the test answers them,
// and the test sends events to the page's listeners.
import type { CommandName, EventName } from "../src/runtime/names";
import type { CommandReply, EventPayload } from "../src/runtime/protocol";
import type { AppError, CommandArgs, UiRuntime } from "../src/runtime/types";

interface PendingCall {
  command: string;
  args: CommandArgs | undefined;
  resolve(reply: unknown): void;
  reject(failure: unknown): void;
}

export interface FakeRuntime extends UiRuntime {
  /** Names of the commands sent so far, oldest first. */
  sent(): string[];
  /** The arguments of the last call of `command`. */
  lastArgs(command: CommandName): CommandArgs | undefined;
  /** Answers the oldest unanswered call of `command`. */
  reply<C extends CommandName>(command: C, value: CommandReply<C>): Promise<void>;
  /** Fails the oldest unanswered call of `command`. */
  fail(command: CommandName, error: AppError): Promise<void>;
  /** Sends an event to the page's listeners. */
  emit<E extends EventName>(event: E, payload: EventPayload<E>): void;
  /** How many listeners an event has. */
  listeners(event: EventName): number;
  /** Forgets calls and listeners. */
  reset(): void;
}

/** Lets queued promise callbacks run. */
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

export function createFakeRuntime(): FakeRuntime {
  let calls: PendingCall[] = [];
  let log: { command: string; args: CommandArgs | undefined }[] = [];
  const listeners = new Map<string, Set<(payload: unknown) => void>>();

  const take = (command: string): PendingCall => {
    const at = calls.findIndex((c) => c.command === command);
    if (at < 0) throw new Error(`no pending ${command}`);
    const [call] = calls.splice(at, 1);
    return call as PendingCall;
  };

  return {
    invoke(command, args) {
      log.push({ command, args });
      // The application log always answers at once.
      if (command === "log_ui_error") return Promise.resolve(null);
      return new Promise((resolve, reject) => calls.push({ command, args, resolve, reject }));
    },
    async listen(event, handler) {
      let set = listeners.get(event);
      if (set === undefined) listeners.set(event, (set = new Set()));
      const wrapped = (payload: unknown) => handler(payload);
      set.add(wrapped);
      return () => {
        set.delete(wrapped);
      };
    },
    windows: { setCurrentSize: async () => {}, setCurrentHeightKeepingBottom: async () => {}, startDragging: async () => {}, toggleMaximize: async () => {} },
    sent: () => log.map((c) => c.command),
    lastArgs: (command) => log.filter((c) => c.command === command).at(-1)?.args,
    async reply(command, value) {
      take(command).resolve(value);
      await settle();
    },
    async fail(command, error) {
      take(command).reject(error);
      await settle();
    },
    emit(event, payload) {
      for (const listener of [...(listeners.get(event) ?? [])]) listener(structuredClone(payload));
    },
    listeners: (event) => listeners.get(event)?.size ?? 0,
    reset() {
      calls = [];
      log = [];
      listeners.clear();
    },
  };
}
