// The audio level meter's scale and bars.
import { describe, expect, it } from "vitest";
import { meterBars, meterLevel } from "./LevelMeter";

describe("meter", () => {
  it.each([
    [-80, 0],
    [-60, 0],
    [-36, 0.5],
    [-12, 1],
    [0, 1],
    [Number.NaN, 0],
    [Number.NEGATIVE_INFINITY, 0],
  ])("%d dB fills %d", (db, level) => {
    expect(meterLevel(db)).toBeCloseTo(level, 10);
  });

  it.each<[string, number, number, number, boolean[], number[]]>([
    ["silence: all unlit at their resting heights", 0, 5, 16, [false, false, false, false, false], [4, 4, 5, 4, 4]],
    ["half: bars below the level light", 0.5, 5, 16, [true, true, true, false, false], [4, 9, 12, 4, 4]],
    ["full: all lit at full height", 1, 5, 16, [true, true, true, true, true], [6, 12, 16, 9, 5]],
    ["heights repeat after seven bars", 1, 8, 40, [true, true, true, true, true, true, true, true], [15, 30, 40, 22, 12, 24, 34, 15]],
  ])("%s", (_name, level, bars, height, lit, heights) => {
    const shown = meterBars(level, bars, height);
    expect(shown.map((b) => b.lit)).toEqual(lit);
    expect(shown.map((b) => b.height)).toEqual(heights);
  });
});
