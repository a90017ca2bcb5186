// The type check catches a wrong command name, a wrong argument shape and a wrong
// string key: a fixture with such lines is compiled and must fail exactly there.
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { expect, it } from "vitest";

const here = dirname(fileURLToPath(import.meta.url));
const uiRoot = resolve(here, "../..");
const fixture = join(here, "usage.fixture.ts");

function compilerOptions(): ts.CompilerOptions {
  const configPath = join(uiRoot, "tsconfig.json");
  const config = ts.readConfigFile(configPath, (path) => ts.sys.readFile(path));
  return ts.parseJsonConfigFileContent(config.config, ts.sys, uiRoot).options;
}

it("fails on every marked line of the fixture and nowhere else", () => {
  const program = ts.createProgram([fixture], { ...compilerOptions(), noUnusedLocals: false });
  const errorLines = new Set<number>();
  const elsewhere: string[] = [];
  for (const diagnostic of ts.getPreEmitDiagnostics(program)) {
    const text = ts.flattenDiagnosticMessageText(diagnostic.messageText, "\n");
    if (diagnostic.file?.fileName !== fixture || diagnostic.start === undefined) {
      elsewhere.push(`${diagnostic.file?.fileName ?? "?"}: ${text}`);
      continue;
    }
    errorLines.add(diagnostic.file.getLineAndCharacterOfPosition(diagnostic.start).line + 1);
  }
  const marked = readFileSync(fixture, "utf8")
    .split("\n")
    .flatMap((line, index) => (line.includes("// wrong:") ? [index + 1] : []));

  expect(elsewhere).toEqual([]);
  expect(marked.length).toBeGreaterThan(0);
  expect([...errorLines].sort((a, b) => a - b)).toEqual(marked);
}, 60_000);
