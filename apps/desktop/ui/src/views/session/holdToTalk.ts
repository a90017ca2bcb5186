// Press handling of a hold-to-talk button: pressing talks, and a long press is not a click.
import { useEffect, useRef, type MouseEvent, type PointerEvent } from "react";

/** A press at least this long (milliseconds) is a hold, and the click after it is swallowed. */
export const holdThresholdMs = 300;

export interface HoldToTalkOptions {
  enabled: boolean;
  onPress(pressed: boolean): void;
  onClick?: () => void;
  /** The clock, in milliseconds; `performance.now` unless a test gives another. */
  now?: () => number;
}

export interface HoldToTalkHandlers {
  onPointerDown(event: PointerEvent<HTMLElement>): void;
  onPointerUp(event: PointerEvent<HTMLElement>): void;
  onPointerCancel(event: PointerEvent<HTMLElement>): void;
  onLostPointerCapture(event: PointerEvent<HTMLElement>): void;
  onClick(event: MouseEvent<HTMLElement>): void;
}

export interface HoldToTalk {
  handlers: HoldToTalkHandlers;
  /** Lets go of a press still held (the button goes away); nothing when none is. */
  letGo(): void;
}

/** The handlers, kept apart from React so that they can be driven directly. */
export function createHoldToTalk(options: () => HoldToTalkOptions): HoldToTalkHandlers {
  return createHoldToTalkControl(options).handlers;
}

function createHoldToTalkControl(options: () => HoldToTalkOptions): HoldToTalk {
  let pressedAt: number | null = null;
  let swallowClick = false;
  const now = () => (options().now ?? (() => performance.now()))();

  const release = (asHold: boolean) => {
    if (pressedAt === null) return;
    const held = now() - pressedAt;
    pressedAt = null;
    if (asHold && held >= holdThresholdMs) swallowClick = true;
    options().onPress(false);
  };

  const handlers: HoldToTalkHandlers = {
    onPointerDown(event) {
      if (!options().enabled || event.button !== 0) return;
      event.currentTarget.setPointerCapture?.(event.pointerId);
      pressedAt = now();
      swallowClick = false;
      options().onPress(true);
    },
    onPointerUp: () => release(true),
    onPointerCancel: () => release(false),
    onLostPointerCapture: () => release(false),
    onClick(event) {
      if (swallowClick) {
        swallowClick = false;
        event.preventDefault();
        return;
      }
      options().onClick?.();
    },
  };
  return { handlers, letGo: () => release(false) };
}

/**
 * Hold-to-talk handlers for a button; the latest options are used at each event. A
 * button removed while held (the view changes) lets go as a release would.
 */
export function useHoldToTalk(options: HoldToTalkOptions): HoldToTalkHandlers {
  const latest = useRef(options);
  latest.current = options;
  const control = useRef<HoldToTalk | null>(null);
  control.current ??= createHoldToTalkControl(() => latest.current);
  useEffect(() => {
    const held = control.current;
    return () => held?.letGo();
  }, []);
  return control.current.handlers;
}
