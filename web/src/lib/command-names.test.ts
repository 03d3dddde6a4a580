import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";

// The interface names each command where it calls it; the native router
// names the commands it answers in its command table. Both lists are written
// by hand once, so this test reads the two sources and compares them.

const webSource = join(process.cwd(), "src");
const commandTable = join(process.cwd(), "..", "src", "app", "command_table.cpp");

function sourceFiles(dir: string): string[] {
  const files: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) files.push(...sourceFiles(path));
    else if (/\.(ts|tsx)$/.test(name) && !/\.test\.tsx?$/.test(name) && !name.endsWith(".d.ts")) files.push(path);
  }
  return files;
}

/** The names in the native command table's list of every command. */
function nativeCommandNames(tableSource: string): Set<string> {
  const list = /kCommandNames\s*=\s*\{([^}]*)\}/.exec(tableSource);
  if (!list) throw new Error("the command table's list of names was not found");
  return new Set([...list[1].matchAll(/"([a-z0-9_]+)"/g)].map((match) => match[1]));
}

// Every function that sends a command by name, with what it is called with.
// A parameter followed by its type is the function's own declaration.
const CALL =
  /\b(invoke|invokeWithToken|invokeAuthenticated|plain|withToken)\s*(?:<[^(]*?>)?\s*\(\s*([^,):\s]+)(\s*:)?/g;
// The wrappers pass on the name they were given under these parameter names.
const FORWARDED = new Set(["command", "name"]);

/** The command names the interface's sources call, and any call whose name is not written out. */
function calledCommandNames(files: { path: string; source: string }[]) {
  const names = new Set<string>();
  const unnamed: string[] = [];
  for (const { path, source } of files) {
    for (const match of source.matchAll(CALL)) {
      const argument = match[2];
      if (match[3]) continue;
      const literal = /^["'`]([^"'`$]+)["'`]$/.exec(argument);
      if (literal) names.add(literal[1]);
      else if (!FORWARDED.has(argument)) unnamed.push(`${path}: ${match[0]}`);
    }
  }
  return { names, unnamed };
}

describe("command names", () => {
  const native = nativeCommandNames(readFileSync(commandTable, "utf8"));
  const called = calledCommandNames(
    sourceFiles(webSource).map((path) => ({ path, source: readFileSync(path, "utf8") })),
  );

  it("every command the interface calls is one the native router knows", () => {
    expect(native.size).toBeGreaterThan(0);
    // The scan finds the calls of each kind of caller.
    for (const name of ["scan_skills", "list_teams", "take_desktop_auth_ticket", "report_web_renderer_ready"]) {
      expect(called.names, name).toContain(name);
    }
    expect([...called.names].filter((name) => !native.has(name))).toEqual([]);
    // A name built at run time would escape the comparison.
    expect(called.unnamed).toEqual([]);
  });

  it("catches a name the router does not know and a name built at run time", () => {
    const { names, unnamed } = calledCommandNames([
      {
        path: "example.ts",
        source: `plain("scan_skills"); withToken<Team>("list_teamz", {}); invoke(\`do_\${what}\`); invoke<string | null>(name);`,
      },
    ]);
    expect([...names].filter((name) => !native.has(name))).toEqual(["list_teamz"]);
    expect(unnamed).toEqual(["example.ts: invoke(`do_${what}`"]);
  });
});
