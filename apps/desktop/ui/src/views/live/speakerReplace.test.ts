// A line's newer version that gives it to another speaker, as a page's store takes it in.
import { describe, expect, it, vi } from "vitest";
import { segment } from "../../../tests/fixtures";

vi.mock("../../runtime/platform", () => ({ isWindows: () => false }));

const spoken = (n: number, id: string) => segment(`s${n}`, n * 10, { speaker: { id, label: null } });
const numberOf = (order: readonly (string | null)[], id: string) => order.indexOf(id) + 1;

/** A page of its own (a window's page: the main window, the overlay): its own state and model modules. */
async function page() {
  vi.resetModules();
  const state = await import("../../state");
  const model = await import("./model");
  const order = new model.SpeakerOrderFold();
  state.watchSegments(order, () => {});
  return { state, order };
}

describe("a newer version of a line from another speaker", () => {
  it("keeps the line's number when its old speaker has no other line and the new one none yet", async () => {
    const { state, order } = await page();
    state.sessionStore.getState().applySegment(spoken(0, "A"));
    expect(numberOf(order.value(), "A")).toBe(1);
    // The only line on screen, "Speaker 1", is given to B: it is still the only speaker.
    state.sessionStore.getState().applySegment(segment("s0", 0, { speaker: { id: "B", label: null } }));
    expect(order.value()).toEqual(["B"]);
  });
});
