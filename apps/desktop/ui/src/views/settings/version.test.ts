import { describe, expect, it, vi } from "vitest";

// The product version is raised in one place (the build's project version, which the
// package carries); About follows it.
vi.mock("../../../package.json", () => ({ version: "7.4.2", default: { version: "7.4.2" } }));

describe("About", () => {
  it("shows the interface's version from the package's version", async () => {
    const { interfaceVersion } = await import("./SettingsView");
    expect(interfaceVersion).toBe("7.4.2");
  });
});
