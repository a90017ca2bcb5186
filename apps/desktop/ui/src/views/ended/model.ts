// The statistics line of a finished meeting.
import { formatNumber, translate } from "../../i18n";

export interface StatValue {
  value: string;
  unit: string;
}

const two = (n: number) => String(n).padStart(2, "0");

/**
 * A meeting's length rounded to whole seconds: hours and two-digit minutes from one hour
 * on, else minutes and two-digit seconds (3 725 s → 1 h 02 min, 65 s → 1 min 05 s).
 */
export function durationParts(durationMs: number): StatValue[] {
  const total = Math.max(0, Math.round(durationMs / 1000));
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  if (hours > 0) {
    return [
      { value: formatNumber(hours), unit: translate("ended.unitHours") },
      { value: two(minutes), unit: translate("ended.unitMinutes") },
    ];
  }
  return [
    { value: formatNumber(minutes), unit: translate("ended.unitMinutes") },
    { value: two(total % 60), unit: translate("ended.unitSeconds") },
  ];
}

/** The parts written out: value and unit, parts apart by spaces, a missing unit left out. */
export function statText(parts: readonly StatValue[]): string {
  return parts.map((p) => (p.unit === "" ? p.value : `${p.value} ${p.unit}`)).join(" ");
}
