import { normalizeError } from "./errors";
import { commandNames, type CommandName, type EventName } from "./names";
import type { CommandArgsParam, CommandReply, EventPayload } from "./protocol";
import { getRuntime } from "./runtime";
import type { AppError } from "./types";

/**
 * Sends a command and resolves with its reply. A failure is normalised to an AppError,
 * written to the application log (one line), and rejected with; the caller decides what
 * the user sees. Nothing is retried here.
 */
export async function invokeCommand<C extends CommandName>(
  command: C,
  ...[args]: CommandArgsParam<C>
): Promise<CommandReply<C>> {
  try {
    const runtime = await getRuntime();
    return (await runtime.invoke(command, args)) as CommandReply<C>;
  } catch (failure) {
    const error: AppError = normalizeError(failure);
    // A failing log write must not try to log itself.
    if (command !== commandNames.logUiError) {
      writeUiLog(`${command} failed: ${error.code}: ${error.message}`);
    }
    throw error;
  }
}

/** Fire-and-forget: writes one line into the application log. A failure is only a console warning. */
export function writeUiLog(line: string): void {
  getRuntime()
    .then((runtime) => runtime.invoke(commandNames.logUiError, { line }))
    .catch(() => {
      console.warn("[ipc] could not write to the app log");
    });
}

let errorHooksInstalled = false;

/** Sends uncaught errors and unhandled rejections of the page to the application log. Idempotent. */
export function installErrorHooks(): void {
  if (errorHooksInstalled || typeof window === "undefined") return;
  errorHooksInstalled = true;

  window.addEventListener("error", (event: ErrorEvent) => {
    writeUiLog(`uncaught: ${event.message} (${event.filename}:${event.lineno}:${event.colno})`);
  });
  window.addEventListener("unhandledrejection", (event: PromiseRejectionEvent) => {
    writeUiLog(`unhandled rejection: ${describeReason(event.reason)}`);
  });
}

function describeReason(reason: unknown): string {
  if (reason instanceof Error) return `${reason.name}: ${reason.message}`;
  // JSON.stringify throws on cycles and big integers and yields undefined for some
  // values; the log line must still be written.
  try {
    const json = JSON.stringify(reason);
    if (json !== undefined) return json;
  } catch {
    // fall through
  }
  return String(reason);
}

/**
 * Subscribes to an event. The unsubscribe function is returned at once, before the
 * subscription exists; calling it early releases the subscription as soon as it is made.
 * A failed subscription is a console error and the page gets no such events.
 */
export function listenEvent<E extends EventName>(event: E, handler: (payload: EventPayload<E>) => void): () => void {
  let unsubscribed = false;
  let release: (() => void | Promise<void>) | null = null;

  // Released synchronously, so that no event reaches the handler after unsubscribing.
  const drop = (unlisten: () => void | Promise<void>) => {
    const failed = (failure: unknown) => {
      console.error(`[ipc] failed to stop listening to ${event}`, failure);
    };
    try {
      void Promise.resolve(unlisten()).catch(failed);
    } catch (failure) {
      failed(failure);
    }
  };

  getRuntime()
    .then((runtime) => runtime.listen(event, handler as (payload: unknown) => void))
    .then(
      (unlisten) => {
        if (unsubscribed) drop(unlisten);
        else release = unlisten;
      },
      (failure: unknown) => {
        console.error(`[ipc] failed to listen to ${event}`, failure);
      },
    );

  return () => {
    if (unsubscribed) return;
    unsubscribed = true;
    if (release !== null) {
      const unlisten = release;
      release = null;
      drop(unlisten);
    }
  };
}
