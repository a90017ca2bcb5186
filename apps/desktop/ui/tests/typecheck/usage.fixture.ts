// Compiled by typecheck.test.ts, not by the project's type check. Every line marked
// "wrong:" must fail to compile; every other line must compile.
import { translate, textList, translateWithFallback } from "../../src/i18n";
import { invokeCommand, listenEvent, getMeeting, setOriginalVolume, installVirtualMic } from "../../src/runtime";
import type { Settings } from "../../src/runtime";

export async function usage(settings: Settings) {
  // Commands: the name, the argument object and the reply type come from the maps.
  const snapshot = await invokeCommand("get_session_snapshot");
  snapshot.state.status satisfies string;
  await invokeCommand("get_meeting", { id: "m1" });
  await invokeCommand("update_settings", { settings });
  await invokeCommand("show_main_window", { route: null });
  await invokeCommand("get_sesion_snapshot"); // wrong: unknown command name
  await invokeCommand("get_meeting", { id: 7 }); // wrong: argument of the wrong type
  await invokeCommand("get_meeting", { meetingId: "m1" }); // wrong: argument key not in the map
  await invokeCommand("get_meeting"); // wrong: required arguments missing
  await invokeCommand("quit_app", { now: true }); // wrong: arguments for a command without any
  await invokeCommand("install_virtual_mic", { prompt: true }); // wrong: the prompt is a text
  await invokeCommand("set_languages", { request: { mine: "zh", theirs: "en" } });
  await invokeCommand("set_languages", { request: ["zh", "en"] }); // wrong: a record of the wrong shape
  const settingsReply = await invokeCommand("get_settings");
  settingsReply.uiLanguage satisfies string;
  settingsReply.notASetting; // wrong: the reply is typed
  await getMeeting("m1");
  await setOriginalVolume(40);
  await installVirtualMic("Install the microphone");
  await getMeeting(1); // wrong: typed command function

  // Events: the payload type comes from the map.
  listenEvent("session:segment", ({ segment }) => segment.id satisfies string);
  listenEvent("session:segmnt", () => {}); // wrong: unknown event name
  listenEvent("app:alert-cleared", (id: number) => id); // wrong: the payload is a text

  // String keys come from the English table.
  translate("status.live");
  translate("common.monthDay", { monthName: "May", day: 1 });
  textList("onboarding.steps.connect.instructions.zoom");
  translateWithFallback("errors.whatever.code", "errors.internal");
  translate("status.liv"); // wrong: no such key
  translate("status"); // wrong: a group, not a text
  textList("status.live"); // wrong: a text, not a list
  translateWithFallback("errors.x", "errors.intrnal"); // wrong: the fallback must be a key
}
