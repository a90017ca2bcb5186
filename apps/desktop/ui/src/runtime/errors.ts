import type { AppError } from "./types";

/**
 * Turns any failure value into an AppError. The application's commands reject with
 * {code, message}; anything else (a bare text, a script error, whatever else was
 * thrown) becomes code "internal".
 */
export function normalizeError(failure: unknown): AppError {
  if (isAppError(failure)) {
    return { code: failure.code, message: failure.message };
  }
  if (typeof failure === "string") {
    return { code: "internal", message: failure };
  }
  if (failure instanceof Error) {
    return { code: "internal", message: failure.message };
  }
  return { code: "internal", message: "Unknown IPC failure" };
}

/** True for a value that already has the AppError shape. */
export function isAppError(value: unknown): value is AppError {
  if (typeof value !== "object" || value === null) return false;
  const { code, message } = value as { code?: unknown; message?: unknown };
  return typeof code === "string" && typeof message === "string";
}
