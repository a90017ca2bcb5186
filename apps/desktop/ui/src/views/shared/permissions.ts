// Asking the system for the microphone and system-audio permissions.
import { isWindows, openSystemSettings, requestPermission, type PermissionKind, type PermissionStatus } from "../../runtime";

/** Whether the kind of permission exists on this platform: Windows has no system-audio permission. */
export function permissionApplies(kind: PermissionKind): boolean {
  return kind === "microphone" || !isWindows();
}

// Whether the request flow leaves the user in the system settings, given the state it
// started from and the request's answer.
const flowOpensSettings = (current: PermissionStatus, result: PermissionStatus) =>
  current === "denied" || result === "unknown" || result === "notDetermined" || (result === "denied" && isWindows());

/**
 * Asks for a permission. A refused one cannot be asked again, so the system settings
 * open instead; they also open when the answer is still undecided (and on Windows when
 * it is refused), because only there can the user change it. Returns the answer.
 */
export async function requestPermissionFlow(kind: PermissionKind, current: PermissionStatus): Promise<PermissionStatus> {
  const result = current === "denied" ? "denied" : await requestPermission(kind);
  if (flowOpensSettings(current, result)) await openSystemSettings(kind);
  return result;
}

/**
 * What a button that says it opens the system settings does for a permission: the
 * request flow while the permission can still be asked; otherwise (it already reads
 * granted, or it was not known and the request showed nothing) the settings open, since
 * something else there stands in the way.
 */
export async function openPermissionSettings(kind: PermissionKind, current: PermissionStatus): Promise<PermissionStatus> {
  if (current === "granted") {
    await openSystemSettings(kind);
    return current;
  }
  const result = await requestPermissionFlow(kind, current);
  if (current === "unknown" && !flowOpensSettings(current, result)) await openSystemSettings(kind);
  return result;
}
