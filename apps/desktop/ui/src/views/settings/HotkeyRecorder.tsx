// A shortcut field: shows the binding, and records a new one from the keyboard while
// the application's own shortcuts are suspended.
import { useEffect, useRef, useState } from "react";
import { translate } from "../../i18n";
import { normalizeError, setHotkey, suspendHotkeys, type HotkeyAction, type Hotkeys } from "../../runtime";
import { errorText, reportError, settingsStore } from "../../state";
import { sameBinding } from "../../model/hotkeys";
import { formatHotkey } from "../shared/hotkeys";
import { duplicateAction, readRecorderKey } from "./model";

/** Suspends or resumes the application's shortcuts; a failure goes to `onFailure`. */
function suspend(suspended: boolean, onFailure: (failure: unknown) => void = () => {}): void {
  suspendHotkeys(suspended).catch((failure: unknown) => {
    console.warn("[settings] could not suspend the shortcuts");
    onFailure(failure);
  });
}

export function HotkeyRecorder({ action, hotkeys, defaultBinding }: { action: HotkeyAction; hotkeys: Hotkeys; defaultBinding: string }) {
  const [recording, setRecording] = useState(false);
  const [held, setHeld] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const root = useRef<HTMLSpanElement>(null);
  const pending = useRef(false);
  const binding = hotkeys[action];
  // The latest bindings for the key handler, which lives as long as the recording.
  const latest = useRef(hotkeys);
  latest.current = hotkeys;

  // The shortcuts left suspended when their resumption is refused (push-to-talk's key
  // among them) work no more: the failure shows under the recorder, or as an error notice
  // when the recorder is gone by the time the refusal comes back (a press on a link ends
  // the recording, and the page it leads to replaces the recorder's).
  const mounted = useRef(false);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  const stop = useRef(() => {});
  stop.current = () => {
    setRecording(false);
    setHeld(null);
    suspend(false, (failure) => (mounted.current ? setError(errorText(normalizeError(failure))) : reportError(failure)));
  };

  useEffect(() => {
    if (!recording) return;
    const onKey = (event: KeyboardEvent) => {
      event.preventDefault();
      event.stopPropagation();
      if (event.type !== "keydown" || pending.current) return;
      const reading = readRecorderKey(event);
      switch (reading.kind) {
        case "cancel":
          setError(null);
          stop.current();
          return;
        case "held":
          setHeld(reading.text);
          return;
        case "invalid":
          setHeld(null);
          setError(translate("errors.hotkey.invalid"));
          return;
        case "needsModifier":
          setHeld(null);
          setError(translate("settings.hotkeys.needsModifier"));
          return;
        case "shortcut":
          break;
      }
      const { shortcut } = reading;
      setHeld(null);
      const bindings = latest.current;
      if (sameBinding(bindings[action], shortcut)) {
        setError(null);
        stop.current();
        return;
      }
      const other = duplicateAction(bindings, action, shortcut);
      if (other !== null) {
        setError(translate("settings.hotkeys.duplicate", { action: translate(`settings.hotkeys.${other}`) }));
        return;
      }
      pending.current = true;
      setHotkey({ action, shortcut }).then(
        (settings) => {
          pending.current = false;
          settingsStore.getState().set(settings);
          setError(null);
          stop.current();
        },
        (failure: unknown) => {
          pending.current = false;
          setError(errorText(normalizeError(failure)));
        },
      );
    };
    const onBlur = () => stop.current();
    // A press outside the recorder, or the focus going elsewhere (a dialog that opens takes
    // it, and its keys are then its own), ends the recording.
    const onOutside = (event: Event) => {
      if (root.current !== null && !root.current.contains(event.target as Node)) stop.current();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("keyup", onKey, true);
    window.addEventListener("blur", onBlur);
    window.addEventListener("pointerdown", onOutside, true);
    window.addEventListener("focusin", onOutside, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("keyup", onKey, true);
      window.removeEventListener("blur", onBlur);
      window.removeEventListener("pointerdown", onOutside, true);
      window.removeEventListener("focusin", onOutside, true);
    };
  }, [recording, action]);

  // Leaving the page while recording gives the shortcuts back; with the recorder gone, a
  // refusal shows as an error notice.
  const recordingNow = useRef(false);
  recordingNow.current = recording;
  useEffect(
    () => () => {
      if (recordingNow.current) suspend(false, reportError);
    },
    [],
  );

  const start = () => {
    if (recording) return;
    setError(null);
    setRecording(true);
    // With the shortcuts still live, a recorded key would also run its action: the
    // recording stops, and the failure shows under the recorder.
    suspend(true, (failure) => {
      setRecording(false);
      setHeld(null);
      setError(errorText(normalizeError(failure)));
    });
  };

  return (
    <span className="hotkey-recorder" ref={root} data-action={action} data-recording={recording}>
      <button type="button" className="hotkey-button" title={translate("settings.hotkeys.change")} onClick={start}>
        {recording ? (held ?? translate("settings.hotkeys.recording")) : <kbd className="key-cap">{formatHotkey(binding)}</kbd>}
      </button>
      {!recording && !sameBinding(binding, defaultBinding) && (
        <button
          type="button"
          className="link-button"
          onClick={() => {
            setHotkey({ action, shortcut: null }).then((settings) => settingsStore.getState().set(settings), (failure: unknown) => setError(errorText(normalizeError(failure))));
          }}
        >
          {translate("settings.hotkeys.reset")}
        </button>
      )}
      {error !== null && (
        <span className="hotkey-error" role="alert">
          {error}
        </span>
      )}
    </span>
  );
}
