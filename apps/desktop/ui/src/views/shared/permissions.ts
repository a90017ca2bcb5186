// Asking the system for the microphone and system-audio permissions.
import { isWindows, openSystemSettings, requestPermission, type PermissionKind, type PermissionStatus } from "../../runtime";

/** Whether the kind of permission exists on this platform: Windows has no system-audio permission. */
export function permissionApplies(kind: PermissionKind): boolean {
  return kind === "microphone" || !isWindows();
}

/**
 * Asks for a permission. A refused one cannot be asked again, so the system settings
 * open instead; they also open when the answer is still undecided (and on Windows when
 * it is refused), because only there can the user change it. Returns the answer.
 */
export async function requestPermissionFlow(kind: PermissionKind, current: PermissionStatus): Promise<PermissionStatus> {
  if (current === "denied") {
    await openSystemSettings(kind);
    return "denied";
  }
  const result = await requestPermission(kind);
  if (result === "unknown" || result === "notDetermined" || (result === "denied" && isWindows())) {
    await openSystemSettings(kind);
  }
  return result;
}
