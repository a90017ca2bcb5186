// Hold-to-talk presses: talking while held, and a long hold is not a click.
import { act } from "react";
import { beforeEach, describe, expect, it } from "vitest";
import { useDomRoot } from "../../../tests/dom";
import { createHoldToTalk, holdThresholdMs, useHoldToTalk, type HoldToTalkHandlers } from "./holdToTalk";

let clock = 0;
let enabled = true;
let events: string[] = [];
let handlers: HoldToTalkHandlers;

beforeEach(() => {
  clock = 0;
  enabled = true;
  events = [];
  handlers = createHoldToTalk(() => ({
    enabled,
    now: () => clock,
    onPress: (pressed) => events.push(pressed ? "press" : "release"),
    onClick: () => events.push("click"),
  }));
});

const captured: number[] = [];
const pointer = (button = 0) =>
  ({ button, pointerId: 7, currentTarget: { setPointerCapture: (id: number) => captured.push(id) } }) as never;
const mouse = () => ({ preventDefault: () => events.push("prevented") }) as never;

/** A press held for `ms`, ended by `end`, then the click the browser sends after it. */
function hold(ms: number, end: "up" | "cancel" | "lost" = "up") {
  handlers.onPointerDown(pointer());
  clock += ms;
  if (end === "up") handlers.onPointerUp(pointer());
  else if (end === "cancel") handlers.onPointerCancel(pointer());
  else handlers.onLostPointerCapture(pointer());
  handlers.onLostPointerCapture(pointer());
  handlers.onClick(mouse());
}

describe("hold to talk", () => {
  it.each<[string, number, "up" | "cancel" | "lost", string[]]>([
    ["a 250 ms press talks and then clicks", 250, "up", ["press", "release", "click"]],
    ["a 299 ms press still clicks", holdThresholdMs - 1, "up", ["press", "release", "click"]],
    ["a 300 ms press only talks", 300, "up", ["press", "release", "prevented"]],
    ["a long press only talks", 5000, "up", ["press", "release", "prevented"]],
    ["a cancelled long press does not swallow the click", 5000, "cancel", ["press", "release", "click"]],
    ["a long press that loses capture does not swallow the click", 5000, "lost", ["press", "release", "click"]],
  ])("%s", (_name, ms, end, expected) => {
    hold(ms, end);
    expect(events).toEqual(expected);
  });

  it("captures the pointer on press", () => {
    captured.length = 0;
    handlers.onPointerDown(pointer());
    expect(captured).toEqual([7]);
  });

  it("only the first click after a hold is swallowed", () => {
    hold(400);
    handlers.onClick(mouse());
    expect(events).toEqual(["press", "release", "prevented", "click"]);
  });

  it("a short press after a long one clicks again", () => {
    hold(400);
    events = [];
    hold(100);
    expect(events).toEqual(["press", "release", "click"]);
  });

  it.each<[string, boolean, number]>([
    ["while disabled", false, 0],
    ["with another button", true, 2],
  ])("a press %s does not talk, and the click still arrives", (_name, isEnabled, button) => {
    enabled = isEnabled;
    handlers.onPointerDown(pointer(button));
    clock += 500;
    handlers.onPointerUp(pointer(button));
    handlers.onClick(mouse());
    expect(events).toEqual(["click"]);
  });
});

describe("a hold-to-talk button that goes while held", () => {
  const dom = useDomRoot();

  function TalkButton({ onPress }: { onPress(pressed: boolean): void }) {
    const handlers = useHoldToTalk({ enabled: true, onPress });
    return (
      <button type="button" {...handlers}>
        Speak
      </button>
    );
  }

  it("lets go when it is removed, and only once", async () => {
    const presses: boolean[] = [];
    const onPress = (pressed: boolean) => presses.push(pressed);
    await dom.render(<TalkButton onPress={onPress} />);
    const button = dom.host.querySelector("button") as HTMLButtonElement;
    await act(async () => {
      button.dispatchEvent(new PointerEvent("pointerdown", { bubbles: true, button: 0, pointerId: 1 }));
    });
    expect(presses).toEqual([true]);
    await dom.render(<p>another view</p>);
    expect(presses).toEqual([true, false]);
  });

  it("a button removed while not held says nothing", async () => {
    const presses: boolean[] = [];
    await dom.render(<TalkButton onPress={(p) => presses.push(p)} />);
    await dom.render(<p>another view</p>);
    expect(presses).toEqual([]);
  });
});
