#!/usr/bin/env node
// Generates the shell's command table (C++) and the page's typed command map
// (TypeScript) from apps/desktop/commands.json, the one source of truth.
//
//   gen-commands.mjs --cpp <out.h>   C++ header for the dispatcher and the ACL
//   gen-commands.mjs --ts <out.ts>   TypeScript types for the page client
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const source = resolve(here, "../../apps/desktop/commands.json");
const table = JSON.parse(readFileSync(source, "utf8"));

const ARG_TYPES = {
  string: { cpp: "String", ts: "string" },
  u64: { cpp: "U64", ts: "number" },
  bool: { cpp: "Bool", ts: "boolean" },
  "CachedMessage[]": { cpp: "CachedMessages", ts: "CachedMessage[]" },
  MessageNotification: { cpp: "Notification", ts: "MessageNotification" },
};
const RESULT_TS = {
  null: "null",
  "string | null": "string | null",
  string: "string",
  boolean: "boolean",
  u64: "number",
  bytes: "ArrayBuffer",
  "CachedMessage[]": "CachedMessage[]",
  "ClipboardFile[]": "ClipboardFile[]",
  "MessageNotification[]": "MessageNotification[]",
};
const STATES = { null: "None", path: "Path", cache: "Cache", handles: "Handles", state: "Notifications" };

function check() {
  const names = new Set();
  for (const c of table.commands) {
    if (names.has(c.name)) throw new Error(`duplicate command ${c.name}`);
    names.add(c.name);
    if (!/^[a-z][a-z_]*[a-z]$/.test(c.name)) throw new Error(`bad command name ${c.name}`);
    for (const a of c.args) if (!ARG_TYPES[a.type]) throw new Error(`${c.name}: unknown arg type ${a.type}`);
    if (!(c.result in RESULT_TS)) throw new Error(`${c.name}: unknown result ${c.result}`);
    if (!(String(c.state) in STATES)) throw new Error(`${c.name}: unknown state ${c.state}`);
    if (c.raw && c.args.length) throw new Error(`${c.name}: a raw-body command reads no key`);
  }
}

const q = (s) => JSON.stringify(s);

function cpp() {
  const lines = [];
  lines.push("// Generated from apps/desktop/commands.json. Do not edit.");
  lines.push("#pragma once");
  lines.push("#include <array>");
  lines.push("#include <span>");
  lines.push("#include <string_view>");
  lines.push("");
  lines.push("namespace velmio_desktop::commands {");
  lines.push("");
  lines.push("enum class ArgType { String, U64, Bool, CachedMessages, Notification };");
  lines.push("enum class StateParam { None, Path, Cache, Handles, Notifications };");
  lines.push("enum class Mode { Sync, Async };");
  lines.push("");
  lines.push("struct ArgSpec {");
  lines.push("  std::string_view key;");
  lines.push("  ArgType type;");
  lines.push("};");
  lines.push("");
  lines.push("struct CommandSpec {");
  lines.push("  std::string_view name;");
  lines.push("  bool takes_app;");
  lines.push("  StateParam state;");
  lines.push('  std::string_view state_name;  // parameter name of the state, "" when none');
  lines.push("  std::span<const ArgSpec> args;");
  lines.push("  bool raw_body;");
  lines.push("  std::span<const std::string_view> raw_headers;");
  lines.push("  Mode mode;");
  lines.push("  std::span<const std::string_view> windows;");
  lines.push("};");
  lines.push("");
  lines.push("struct FrameworkGrant {");
  lines.push("  std::string_view name;");
  lines.push("  std::span<const std::string_view> windows;");
  lines.push("};");
  lines.push("");
  lines.push("namespace detail {");
  table.commands.forEach((c, i) => {
    lines.push(
      `inline constexpr std::array<ArgSpec, ${c.args.length}> args_${i}{{${c.args
        .map((a) => `{${q(a.key)}, ArgType::${ARG_TYPES[a.type].cpp}}`)
        .join(", ")}}};`,
    );
    const hs = c.raw?.headers ?? [];
    lines.push(`inline constexpr std::array<std::string_view, ${hs.length}> headers_${i}{{${hs.map(q).join(", ")}}};`);
    lines.push(
      `inline constexpr std::array<std::string_view, ${c.windows.length}> windows_${i}{{${c.windows.map(q).join(", ")}}};`,
    );
  });
  table.framework.forEach((f, i) => {
    lines.push(
      `inline constexpr std::array<std::string_view, ${f.windows.length}> fw_windows_${i}{{${f.windows.map(q).join(", ")}}};`,
    );
  });
  lines.push("}  // namespace detail");
  lines.push("");
  lines.push(`inline constexpr std::array<CommandSpec, ${table.commands.length}> kCommands{{`);
  table.commands.forEach((c, i) => {
    lines.push(
      `    {${q(c.name)}, ${c.app}, StateParam::${STATES[String(c.state)]}, ${q(c.state ?? "")}, detail::args_${i}, ${Boolean(
        c.raw,
      )}, detail::headers_${i}, Mode::${c.mode === "async" ? "Async" : "Sync"}, detail::windows_${i}},`,
    );
  });
  lines.push("}};");
  lines.push("");
  lines.push(`inline constexpr std::array<FrameworkGrant, ${table.framework.length}> kFrameworkGrants{{`);
  table.framework.forEach((f, i) => lines.push(`    {${q(f.name)}, detail::fw_windows_${i}},`));
  lines.push("}};");
  lines.push("");
  lines.push("}  // namespace velmio_desktop::commands");
  lines.push("");
  return lines.join("\n");
}

function ts() {
  const lines = [];
  lines.push("// Generated from apps/desktop/commands.json. Do not edit.");
  lines.push('import type { CachedMessage, ClipboardFile, MessageNotification } from "../records";');
  lines.push("");
  lines.push("/** Commands called with JSON arguments. */");
  lines.push("export interface JsonCommands {");
  for (const c of table.commands.filter((c) => !c.raw)) {
    const args = c.args.map((a) => `${a.key}: ${ARG_TYPES[a.type].ts}`).join("; ");
    lines.push(`  ${c.name}: { args: { ${args}${args ? ";" : ""} }; result: ${RESULT_TS[c.result]} };`);
  }
  lines.push("}");
  lines.push("");
  lines.push("/** Commands whose request body is raw bytes, with metadata in headers. */");
  lines.push("export interface BytesCommands {");
  for (const c of table.commands.filter((c) => c.raw)) {
    const hs = c.raw.headers.map((h) => `${q(h)}: string`).join("; ");
    lines.push(`  ${c.name}: { headers: { ${hs}; }; result: ${RESULT_TS[c.result]} };`);
  }
  lines.push("}");
  lines.push("");
  lines.push("/** Which windows may call each command. */");
  lines.push("export const commandWindows = {");
  for (const c of table.commands) lines.push(`  ${c.name}: ${JSON.stringify(c.windows)},`);
  lines.push("} as const;");
  lines.push("");
  lines.push("export const frameworkCommands = {");
  for (const f of table.framework) lines.push(`  ${q(f.name)}: ${JSON.stringify(f.windows)},`);
  lines.push("} as const;");
  lines.push("");
  lines.push("export type CommandName = keyof JsonCommands | keyof BytesCommands;");
  lines.push("");
  return lines.join("\n");
}

check();
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i += 2) {
  const out = resolve(process.cwd(), args[i + 1]);
  const text = args[i] === "--cpp" ? cpp() : args[i] === "--ts" ? ts() : null;
  if (text === null) throw new Error(`unknown option ${args[i]}`);
  mkdirSync(dirname(out), { recursive: true });
  let old = null;
  try {
    old = readFileSync(out, "utf8");
  } catch {}
  if (old !== text) writeFileSync(out, text);
}
