// Which update notice the main window shows, and the update block's hint.
import { translate, translateWithFallback } from "../../i18n";
import type { DriverStatus, UpdateState } from "../../runtime";
import { clockTime } from "../shared/time";

export type BannerKind = { kind: "required"; version: string; ready: boolean } | { kind: "ready" } | { kind: "driver" };

/** The sidebar's banner, the first that holds: a required update, a ready one, a driver to reinstall (not on Windows). */
export function bannerKind(update: UpdateState | null, driver: DriverStatus | null, windows: boolean): BannerKind | null {
  const available = update?.available ?? null;
  if (available?.mandatory === true) return { kind: "required", version: available.version, ready: update?.status === "ready" };
  if (available !== null && update?.status === "ready") return { kind: "ready" };
  if (driver?.needsReinstall === true && !windows) return { kind: "driver" };
  return null;
}

/** The hint under the current version in the update block; null for none. */
export function updateHint(update: UpdateState, sessionActive: boolean): string | null {
  const version = update.available?.version ?? null;
  let hint: string | null = null;
  if (!update.enabled) hint = translate("update.settings.disabled");
  else if (update.available?.mandatory === true && update.status !== "ready") hint = translate("update.settings.mandatory");
  else if (update.status === "ready" && version !== null) hint = translate("update.settings.ready", { version });
  else if (update.status === "downloading" && version !== null) {
    hint =
      update.progress === null
        ? translate("update.settings.downloading", { version })
        : translate("update.settings.downloadingPercent", { version, percent: Math.round(update.progress) });
  } else if (update.status === "checking") hint = translate("update.settings.checking");
  else if (update.skipped !== null && (update.status === "upToDate" || (update.status === "failed" && update.errorCode === "update.invalid"))) {
    hint = skippedHint(update.skipped);
  } else if (update.status === "failed") {
    const reason = update.errorCode === null ? translate("errors.update.failed") : translateWithFallback(`errors.${update.errorCode}`, "errors.update.failed");
    hint = translate("update.settings.failed", { reason });
  } else if (update.status === "upToDate") {
    hint = translate("update.settings.upToDate");
    if (update.lastCheckedMs !== null) hint += ` · ${translate("update.settings.lastChecked", { time: clockTime(update.lastCheckedMs) })}`;
  }
  if (update.enabled && update.triedAgain !== null) {
    const again = translate(update.triedAgain.rolledBack ? "update.settings.triedAgain.rolledBack" : "update.settings.triedAgain.refused", {
      version: update.triedAgain.version,
    });
    hint = hint === null ? again : `${hint} · ${again}`;
  }
  if (update.status === "ready") {
    const tail = translate(sessionActive ? "update.settings.sessionActive" : "update.settings.readyHint");
    hint = hint === null ? tail : `${hint} · ${tail}`;
  }
  return hint;
}

/** A version that the updater will not install, in words: which, why, and for a required one where to get it. */
function skippedHint(skipped: NonNullable<UpdateState["skipped"]>): string {
  const reason = translate(skipped.rolledBack ? "update.settings.skippedReason.rolledBack" : "update.settings.skippedReason.refused");
  const hint = translate("update.settings.skipped", { version: skipped.version, reason });
  return skipped.mandatory ? `${hint} ${translate("update.settings.skippedRequired")}` : hint;
}
