// The typed maps, the preview's handler table and the shared command list stay in step.
import { readFileSync } from "node:fs";
import { describe, expect, it } from "vitest";
import { generatedPath, readCommandList, renderProtocol, tsType } from "../../scripts/ipc-protocol.mjs";
import { createMockRuntime } from "../preview/mock";
import { defaultMockOptions } from "../preview/options";
import { allCommands, allEvents, commandNames, eventNames } from "./names";

const list = readCommandList();

describe("the shared command list", () => {
  it("names.ts is generated from it (run `npm run gen:ipc` after changing the list)", () => {
    expect(readFileSync(generatedPath, "utf8")).toBe(renderProtocol(list));
  });

  it("holds the 53 commands and 15 events of the tables, in order", () => {
    expect(list.commands.map((c) => c.name)).toEqual(allCommands);
    expect(list.commands.map((c) => c.key)).toEqual(Object.keys(commandNames));
    expect(list.events.map((e) => e.name)).toEqual(allEvents);
    expect(list.events.map((e) => e.key)).toEqual(Object.keys(eventNames));
    expect(allCommands).toHaveLength(53);
    expect(allEvents).toHaveLength(15);
  });

  it("takes the virtual-microphone prompt as a text", () => {
    expect(list.commands.find((c) => c.name === "install_virtual_mic")?.args).toEqual({ prompt: "string" });
  });

  it.each([
    ["bool", "boolean"],
    ["u8", "number"],
    ["null", "null"],
    ["string?", "string | null"],
    ["MeetingApp[]", "R.MeetingApp[]"],
    ["MeetingApp?", "R.MeetingApp | null"],
    ["string?[]", "(string | null)[]"],
  ])("type word %s reads as %s", (word, ts) => {
    expect(tsType(word)).toBe(ts);
  });

  it.each(["", "meeting_app", "Bad Name", "u64"])("refuses the type word %j", (word) => {
    expect(() => tsType(word)).toThrow(/bad type/);
  });

  it("refuses a command listed twice", () => {
    const twice = { ...list, commands: [...list.commands, { ...list.commands[0]!, key: "again" }] };
    expect(() => renderProtocol(twice)).toThrow(/duplicate command get_session_snapshot/);
  });
});

describe("the preview's handler table", () => {
  it("answers exactly the commands of the shared list", () => {
    const handled = Object.keys(createMockRuntime(defaultMockOptions()).handlers);
    expect(handled.sort()).toEqual([...allCommands].sort());
    expect(list.commands.map((command) => command.name).sort()).toEqual(handled);
  });
});
