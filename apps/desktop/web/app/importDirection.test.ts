import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { describe, expect, it } from "vitest";

// Imports run one way: the root (app) over the features, the features over core. Among the features,
// the conversation screen may use the chrome and the files, and neither of those reaches back. Under
// all of them lie the wire records the page shares with the test server (libs/wire), which import nothing.
const mayImport: Record<string, string[]> = {
  app: ["app", "conversations", "chrome", "files", "core", "wire"],
  conversations: ["conversations", "chrome", "files", "core", "wire"],
  chrome: ["chrome", "core", "wire"],
  files: ["files", "core", "wire"],
  core: ["core", "wire"],
};

const webRoot = resolve(__dirname, "..");
const wireRoot = resolve(webRoot, "../../../libs/wire");
const specifier = /(?:\bfrom\s*|\bimport\s*\(\s*|\bimport\s+|\bvi\.mock\(\s*)["']([^"']+)["']/g;

function sources(folder: string): string[] {
  return readdirSync(folder, { withFileTypes: true, recursive: true })
    .filter((entry) => entry.isFile() && /\.tsx?$/.test(entry.name))
    .map((entry) => join(entry.parentPath, entry.name));
}

/** The folder under the page's root that a relative import from `file` lands in (".." outside it). */
function targetFolder(file: string, spec: string): string | null {
  if (!spec.startsWith(".")) return null;
  const target = resolve(dirname(file), spec);
  if (!relative(wireRoot, target).startsWith("..")) return "wire";
  return relative(webRoot, target).split(sep)[0];
}

function crossings(): string[] {
  const found: string[] = [];
  for (const [folder, allowed] of Object.entries(mayImport)) {
    for (const file of sources(join(webRoot, folder))) {
      for (const match of readFileSync(file, "utf8").matchAll(specifier)) {
        const target = targetFolder(file, match[1]);
        if (target !== null && !allowed.includes(target)) found.push(`${relative(webRoot, file)} → ${match[1]}`);
      }
    }
  }
  return found;
}

describe("import direction", () => {
  it("no folder imports one above it", () => {
    expect(crossings()).toEqual([]);
  });

  it.each([
    ["chrome/Sidebar.tsx", "../conversations/chatEngine", "conversations"],
    ["core/ui/kit.tsx", "../../files/uploads", "files"],
    ["core/ui/kit.tsx", "../errorText", "core"],
    ["conversations/x.ts", "./y", "conversations"],
    ["core/api.ts", "../../../tools/test-server/src/x", ".."],
    ["core/records.ts", "../../../../libs/wire/records", "wire"],
    ["core/api.ts", "react", null],
  ])("%s importing %s lands in %s", (file, spec, folder) => {
    expect(targetFolder(join(webRoot, file), spec)).toBe(folder);
  });
});
