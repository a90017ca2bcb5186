// Title areas: a press on the area itself moves the window, a double press maximizes;
// presses on controls inside stay theirs.
import { act } from "react";
import { beforeEach, describe, expect, it, vi } from "vitest";
import { useDomRoot } from "../../../tests/dom";
const fake = await vi.hoisted(async () => (await import("../../../tests/fake-runtime")).createFakeRuntime());
vi.mock("../../runtime/runtime", () => ({ isNative: () => true, getRuntime: () => Promise.resolve(fake) }));

const { useDragRegion } = await import("./dragRegion");
const { settle } = await import("../../../tests/fake-runtime");

const dom = useDomRoot();

function TitleBar() {
  return (
    <div id="bar" {...useDragRegion()}>
      <button type="button">inside</button>
    </div>
  );
}

beforeEach(() => dom.render(<TitleBar />));

const fire = async (target: Element, event: Event) => {
  await act(async () => {
    target.dispatchEvent(event);
  });
  await settle();
};
const pointer = (button: number) => new MouseEvent("pointerdown", { bubbles: true, button });

describe("drag region", () => {
  it.each<[string, () => Element, Event, string[]]>([
    ["a primary press on the area moves the window", () => dom.host.querySelector("#bar")!, pointer(0), ["drag"]],
    ["a secondary press does not", () => dom.host.querySelector("#bar")!, pointer(2), []],
    ["a press on a control inside does not", () => dom.host.querySelector("button")!, pointer(0), []],
    ["a double press maximizes", () => dom.host.querySelector("#bar")!, new MouseEvent("dblclick", { bubbles: true }), ["maximize"]],
    ["a double press on a control does not", () => dom.host.querySelector("button")!, new MouseEvent("dblclick", { bubbles: true }), []],
  ])("%s", async (_name, target, event, calls) => {
    const seen: string[] = [];
    vi.spyOn(fake.windows, "startDragging").mockImplementation(async () => void seen.push("drag"));
    vi.spyOn(fake.windows, "toggleMaximize").mockImplementation(async () => void seen.push("maximize"));
    await fire(target(), event);
    expect(seen).toEqual(calls);
  });
});
