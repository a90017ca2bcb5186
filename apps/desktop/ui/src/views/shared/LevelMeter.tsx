// A small bar meter of an audio level.

/** A level in dBFS as a fraction of the meter: −60 dB and below empty, −12 dB and above full. */
export function meterLevel(db: number): number {
  const level = (db + 60) / 48;
  return Number.isNaN(level) ? 0 : Math.min(1, Math.max(0, level));
}

const relativeHeights = [0.38, 0.75, 1, 0.56, 0.31, 0.6, 0.85] as const;

export interface MeterBar {
  lit: boolean;
  /** Pixels, at least 4. */
  height: number;
}

/** The bars of a meter at a level (0 to 1): bar i is lit above i / bars and grows with the level. */
export function meterBars(level: number, bars = 5, height = 16): MeterBar[] {
  return Array.from({ length: bars }, (_, i) => {
    const relative = relativeHeights[i % relativeHeights.length] ?? 1;
    const lit = level > i / bars;
    const scale = lit ? 0.45 + 0.55 * level : 0.32;
    return { lit, height: Math.round(Math.max(4, height * relative * scale)) };
  });
}

export type MeterTone = "listen" | "speak" | "meeting" | "neutral";

export function LevelMeter({ db, tone = "neutral", bars = 5, height = 16 }: { db: number; tone?: MeterTone; bars?: number; height?: number }) {
  return (
    <span className="level-meter" data-tone={tone} style={{ height }} aria-hidden="true">
      {meterBars(meterLevel(db), bars, height).map((bar, i) => (
        <span key={i} className="level-meter-bar" data-lit={bar.lit} style={{ height: bar.height }} />
      ))}
    </span>
  );
}
