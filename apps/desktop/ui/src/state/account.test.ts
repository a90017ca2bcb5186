// Whether the page counts the user as signed in.
import { describe, expect, it } from "vitest";
import { sampleAccount } from "../preview/samples";
import { isSignedIn } from "./account";

describe("isSignedIn", () => {
  const signedIn = sampleAccount("signedIn", 1);
  it.each([
    ["signed in with an account", signedIn, true],
    ["signed in without an account record", { ...signedIn, account: null }, false],
    ["waiting", sampleAccount("waiting", 1), false],
    ["signed out", sampleAccount("signedOut", 1), false],
    ["loading", sampleAccount("loading", 1), false],
    ["unknown", null, false],
  ])("%s", (_name, state, expected) => {
    expect(isSignedIn(state)).toBe(expected);
  });
});
