#!/usr/bin/env node
// Generates the shell's command table (C++) and the page's typed command map
// (TypeScript) from apps/desktop/commands.json, the one source of truth.
//
//   gen-commands.mjs --cpp <out.h>         C++ header for the dispatcher and the ACL
//   gen-commands.mjs --cpp-args <out.h>    C++ header: each command's typed parameters
//   gen-commands.mjs --cpp-events <out.h>  C++ header: the names of the shell's page events
//   gen-commands.mjs --ts <out.ts>         TypeScript types for the page client
import { readFileSync, writeFileSync, mkdirSync } from "node:fs";
import { dirname, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const source = resolve(here, "../../apps/desktop/commands.json");
const table = JSON.parse(readFileSync(source, "utf8"));

// cpp: the ArgType; param: how a body receives the value; value: the ArgValue
// alternative; read: the function of the type's own subsystem that reads the
// value from JSON (base::Result<value>(const nlohmann::json&)), declared in
// `header`; readBody: for a command whose only argument has this type and key
// `bodyKey`, the function that reads the argument straight from the text of
// the request body (std::optional<value>(std::string_view), nothing when the
// text must be read as JSON values instead).
const ARG_TYPES = {
  string: {
    cpp: "String",
    param: "const std::string&",
    value: "std::string",
    ts: "string",
    read: "base::json_reader::read_string",
    header: "base/json_reader.h",
  },
  u64: {
    cpp: "U64",
    param: "std::uint64_t",
    value: "std::uint64_t",
    ts: "number",
    read: "base::json_reader::read_u64",
    header: "base/json_reader.h",
  },
  bool: {
    cpp: "Bool",
    param: "bool",
    value: "bool",
    ts: "boolean",
    read: "base::json_reader::read_bool",
    header: "base/json_reader.h",
  },
  "CachedMessage[]": {
    cpp: "CachedMessages",
    param: "const std::vector<velmio_core::CachedMessage>&",
    value: "std::vector<velmio_core::CachedMessage>",
    ts: "CachedMessage[]",
    read: "velmio_core::parse_cached_messages",
    header: "message_cache/message_cache.h",
    readBody: "velmio_core::read_cached_messages_body",
    bodyKey: "messages",
  },
  MessageNotification: {
    cpp: "Notification",
    param: "const MessageNotification&",
    value: "MessageNotification",
    ts: "MessageNotification",
    read: "parse_notification_arg",
    header: "notifications/message_notification.h",
  },
};
const RESULT_TS = {
  null: "null",
  "string | null": "string | null",
  string: "string",
  boolean: "boolean",
  u64: "number",
  bytes: "ArrayBuffer",
  // What a peer connection's channel received: binary, text, or its close.
  PeerIncoming: "ArrayBuffer | { text: string } | { closed: true } | { error: string }",
  "CachedMessage[]": "CachedMessage[]",
  "ClipboardFile[]": "ClipboardFile[]",
  "MessageNotification[]": "MessageNotification[]",
};
// The managed states a command may take, named after what they hold: the
// StateParam, the C++ type and the header that declares it.
const STATES = {
  null: { cpp: "None" },
  identity_key_file: { cpp: "IdentityKeyFile", type: "IdentityKeyFile", header: "identity/identity_key.h" },
  message_cache: {
    cpp: "MessageCache",
    type: "velmio_core::MessageCacheState",
    header: "message_cache/message_cache.h",
  },
  attachment_handles: {
    cpp: "AttachmentHandles",
    type: "AttachmentHandles",
    header: "clipboard/attachment_handles.h",
  },
  notifications: { cpp: "Notifications", type: "NotificationState", header: "notifications/notification_state.h" },
};
// Where a command's body runs and how it answers: sync, on the UI thread
// inside the call, by returning; async, on the worker pool, by returning or
// later through the responder; deferred, started on the UI thread inside the
// call, answering later through the responder.
const MODES = { sync: "Sync", async: "Async", deferred: "Deferred" };
// The records of apps/desktop/web/core/ipc/records.ts that commands and
// events may name.
const RECORDS_TS = ["CachedMessage", "ClipboardFile", "MessageNotification", "OpenConversationPayload"];
const CPP_KEYWORDS = new Set(["public", "private", "protected", "class", "struct", "default", "delete", "new"]);

function check() {
  const names = new Set();
  for (const c of table.commands) {
    if (names.has(c.name)) throw new Error(`duplicate command ${c.name}`);
    names.add(c.name);
    if (!/^[a-z][a-z_]*[a-z]$/.test(c.name)) throw new Error(`bad command name ${c.name}`);
    for (const a of c.args) if (!ARG_TYPES[a.type]) throw new Error(`${c.name}: unknown arg type ${a.type}`);
    if (!(c.result in RESULT_TS)) throw new Error(`${c.name}: unknown result ${c.result}`);
    if (!(String(c.state) in STATES)) throw new Error(`${c.name}: unknown state ${c.state}`);
    if (!(c.mode in MODES)) throw new Error(`${c.name}: unknown mode ${c.mode}`);
    if (c.raw && c.args.length) throw new Error(`${c.name}: a raw-body command reads no key`);
    if ("port" in c && c.port !== true) throw new Error(`${c.name}: port is true or absent`);
    if (c.port && (c.raw || c.mode !== "sync")) throw new Error(`${c.name}: a port command is a sync JSON one`);
    const fields = new Set(["app", "body", String(c.state)]);
    for (const h of c.raw?.headers ?? []) {
      if (!/^x-velmio-[a-z]+(-[a-z]+)*$/.test(h.name)) throw new Error(`${c.name}: bad header name ${h.name}`);
      if (!/^[a-z][a-zA-Z]*$/.test(h.field) || fields.has(h.field))
        throw new Error(`${c.name}: bad header field ${h.field}`);
      fields.add(h.field);
    }
  }
  const events = new Set();
  for (const e of table.events) {
    if (events.has(e.name)) throw new Error(`duplicate event ${e.name}`);
    events.add(e.name);
    if (!/^[a-z]+(-[a-z]+)*$/.test(e.name)) throw new Error(`bad event name ${e.name}`);
    if (typeof e.payload !== "string") throw new Error(`${e.name}: the payload type is missing`);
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
  lines.push(
    `enum class ArgType { ${Object.values(ARG_TYPES)
      .map((t) => t.cpp)
      .join(", ")} };`,
  );
  lines.push(
    `enum class StateParam { ${Object.values(STATES)
      .map((st) => st.cpp)
      .join(", ")} };`,
  );
  lines.push(`enum class Mode { ${Object.values(MODES).join(", ")} };`);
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
  lines.push("  bool port;  // called through a port, whose end the body takes");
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
    const hs = (c.raw?.headers ?? []).map((h) => h.name);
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
      `    {${q(c.name)}, ${c.app}, StateParam::${STATES[String(c.state)].cpp}, ${q(c.state ?? "")}, detail::args_${i}, ${Boolean(
        c.raw,
      )}, detail::headers_${i}, ${Boolean(c.port)}, Mode::${MODES[c.mode]}, detail::windows_${i}},`,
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

const pascal = (name) => name.replace(/(^|_)([a-z])/g, (_, __, ch) => ch.toUpperCase());
// A JSON key as a C++ member name: camelCase to snake_case, keywords suffixed.
const member = (key) => {
  const snake = key.replace(/[A-Z]/g, (ch) => "_" + ch.toLowerCase());
  return CPP_KEYWORDS.has(snake) ? snake + "_key" : snake;
};

function cppArgs() {
  const lines = [];
  lines.push("// Generated from apps/desktop/commands.json. Do not edit.");
  lines.push("// Each command's parameters by name: what a command body receives.");
  lines.push("#pragma once");
  lines.push("#include <cstdint>");
  lines.push("#include <memory>");
  lines.push("#include <nlohmann/json.hpp>");
  lines.push("#include <optional>");
  lines.push("#include <string>");
  lines.push("#include <string_view>");
  lines.push("#include <utility>");
  lines.push("#include <variant>");
  lines.push("#include <vector>");
  lines.push("");
  lines.push('#include "base/result.h"');
  lines.push('#include "framework/app.h"');
  lines.push('#include "framework/ipc.h"');
  lines.push('#include "framework/port.h"');
  lines.push('#include "framework/state.h"');
  const headers = new Set(Object.values(STATES).flatMap((st) => (st.header ? [st.header] : [])));
  for (const t of Object.values(ARG_TYPES)) headers.add(t.header);
  for (const h of [...headers].sort()) lines.push(`#include ${q(h)}`);
  lines.push('#include "velmio/commands_table.h"');
  lines.push("");
  lines.push("namespace velmio_desktop {");
  lines.push("");
  lines.push("// One JSON argument as the dispatcher read it, by the table's type.");
  lines.push(
    `using ArgValue = std::variant<${[...new Set(Object.values(ARG_TYPES).map((t) => t.value))].join(", ")}>;`,
  );
  lines.push("");
  lines.push("// The managed state a command takes, or nothing when it is not managed.");
  lines.push(
    "inline std::shared_ptr<void> managed_state(commands::StateParam state, const fw::StateRegistry& states) {",
  );
  lines.push("  switch (state) {");
  for (const st of Object.values(STATES)) {
    if (!st.type) continue;
    lines.push(`    case commands::StateParam::${st.cpp}:`);
    lines.push(`      return states.get<${st.type}>();`);
  }
  lines.push("    case commands::StateParam::None:");
  lines.push("      break;");
  lines.push("  }");
  lines.push("  return nullptr;");
  lines.push("}");
  lines.push("");
  lines.push("namespace detail {");
  lines.push("template <typename T>");
  lines.push("base::Result<ArgValue> as_arg_value(base::Result<T> read) {");
  lines.push("  if (!read) return base::err(read.error());");
  lines.push("  return ArgValue(std::move(read).value());");
  lines.push("}");
  lines.push("}  // namespace detail");
  lines.push("");
  lines.push("// Reads one JSON argument as the subsystem of its type reads it; the error");
  lines.push("// is that reader's description of the mismatch.");
  lines.push("inline base::Result<ArgValue> read_arg_value(commands::ArgType type, const nlohmann::json& value) {");
  lines.push("  switch (type) {");
  for (const t of Object.values(ARG_TYPES)) {
    lines.push(`    case commands::ArgType::${t.cpp}:`);
    lines.push(`      return detail::as_arg_value(${t.read}(value));`);
  }
  lines.push("  }");
  lines.push('  return base::err("unknown argument type");');
  lines.push("}");
  lines.push("");
  const bodyTypes = Object.values(ARG_TYPES).filter((t) => t.readBody);
  lines.push("// Whether the only argument of a command can be read straight from the");
  lines.push("// text of the request body, without building JSON values first.");
  lines.push("inline bool reads_body_text(const commands::ArgSpec& arg) {");
  for (const t of bodyTypes)
    lines.push(`  if (arg.type == commands::ArgType::${t.cpp} && arg.key == ${q(t.bodyKey)}) return true;`);
  lines.push("  return false;");
  lines.push("}");
  lines.push("");
  lines.push("// That argument read from the body's text; nothing when the text must be");
  lines.push("// read as JSON values instead (for the exact error).");
  lines.push(
    "inline std::optional<ArgValue> read_body_text_arg(const commands::ArgSpec& arg, [[maybe_unused]] std::string_view text) {",
  );
  for (const t of bodyTypes) {
    lines.push(`  if (arg.type == commands::ArgType::${t.cpp}) {`);
    lines.push(`    if (auto value = ${t.readBody}(text)) return ArgValue(std::move(*value));`);
    lines.push("  }");
  }
  lines.push("  return std::nullopt;");
  lines.push("}");
  lines.push("");
  lines.push("namespace command_args {");
  for (const c of table.commands) {
    const state = STATES[String(c.state)];
    lines.push("");
    lines.push(`struct ${pascal(c.name)} {`);
    lines.push(`  static constexpr std::string_view kCommand = ${q(c.name)};`);
    lines.push(`  static constexpr commands::Mode kMode = commands::Mode::${MODES[c.mode]};`);
    const fields = [];
    if (c.app) fields.push({ decl: "fw::AppHandle& app;", init: "*call.app" });
    // A body that may answer after it returns shares the state it holds.
    if (state.type && c.mode === "sync")
      fields.push({
        decl: `${state.type}& ${String(c.state)};`,
        init: `*static_cast<${state.type}*>(call.state.get())`,
      });
    else if (state.type)
      fields.push({
        decl: `std::shared_ptr<${state.type}> ${String(c.state)};`,
        init: `std::static_pointer_cast<${state.type}>(call.state)`,
      });
    c.args.forEach((a, i) => {
      const t = ARG_TYPES[a.type];
      fields.push({ decl: `${t.param} ${member(a.key)};`, init: `std::get<${t.value}>(call.args[${i}])` });
    });
    if (c.raw) {
      fields.push({ decl: "const fw::Body& body;", init: "*call.body" });
      // Each header the command reads, by its field name; nothing when absent.
      for (const h of c.raw.headers)
        fields.push({
          decl: `std::optional<std::string> ${member(h.field)};`,
          init: `call.headers->get(${q(h.name)})`,
        });
    }
    // The application's end of the port the call opened.
    if (c.port) fields.push({ decl: "const std::shared_ptr<fw::Port>& port;", init: "call.port" });
    for (const f of fields) lines.push(`  ${f.decl}`);
    lines.push("");
    lines.push("  // The parameters of a call the dispatcher built for this command.");
    lines.push(`  template <class Call>`);
    lines.push(`  static ${pascal(c.name)} of([[maybe_unused]] const Call& call) {`);
    lines.push(`    return {${fields.map((f) => f.init).join(", ")}};`);
    lines.push("  }");
    lines.push("};");
  }
  lines.push("");
  lines.push("}  // namespace command_args");
  lines.push("}  // namespace velmio_desktop");
  lines.push("");
  return lines.join("\n");
}

// The events the shell sends to the page, by name; those the framework sends
// itself are named in its own code.
function cppEvents() {
  const lines = [];
  lines.push("// Generated from apps/desktop/commands.json. Do not edit.");
  lines.push("// The names of the events the shell sends to its pages.");
  lines.push("#pragma once");
  lines.push("");
  lines.push("namespace velmio_desktop::shell_events {");
  lines.push("");
  for (const e of table.events.filter((e) => e.source !== "framework"))
    lines.push(`inline constexpr const char* k${pascal(e.name.replaceAll("-", "_"))} = ${q(e.name)};`);
  lines.push("");
  lines.push("}  // namespace velmio_desktop::shell_events");
  lines.push("");
  return lines.join("\n");
}

function ts() {
  const lines = [];
  lines.push("// Generated from apps/desktop/commands.json. Do not edit.");
  lines.push("");
  lines.push("/** Commands called with JSON arguments. */");
  lines.push("export interface JsonCommands {");
  for (const c of table.commands.filter((c) => !c.raw && !c.port)) {
    const args = c.args.map((a) => `${a.key}: ${ARG_TYPES[a.type].ts}`).join("; ");
    lines.push(`  ${c.name}: { args: { ${args}${args ? ";" : ""} }; result: ${RESULT_TS[c.result]} };`);
  }
  lines.push("}");
  lines.push("");
  lines.push("/** Commands called through a port, which their answer opens. */");
  lines.push("export interface PortCommands {");
  for (const c of table.commands.filter((c) => c.port)) {
    const args = c.args.map((a) => `${a.key}: ${ARG_TYPES[a.type].ts}`).join("; ");
    lines.push(`  ${c.name}: { args: { ${args}${args ? ";" : ""} } };`);
  }
  lines.push("}");
  lines.push("");
  lines.push("/** Commands whose request body is raw bytes, with metadata in headers. */");
  lines.push("export interface BytesCommands {");
  for (const c of table.commands.filter((c) => c.raw)) {
    const hs = c.raw.headers.map((h) => `${q(h.name)}: string`).join("; ");
    lines.push(`  ${c.name}: { headers: { ${hs}; }; result: ${RESULT_TS[c.result]} };`);
  }
  lines.push("}");
  lines.push("");
  lines.push("/** The events the shell sends to the page, with their payloads. */");
  lines.push("export interface ShellEvents {");
  for (const e of table.events) lines.push(`  ${q(e.name)}: ${e.payload};`);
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
  lines.push("export type CommandName = keyof JsonCommands | keyof BytesCommands | keyof PortCommands;");
  lines.push("export type ShellEventName = keyof ShellEvents;");
  lines.push("");
  // The page's records the types above name.
  const body = lines.join("\n");
  const records = RECORDS_TS.filter((r) => new RegExp(`\\b${r}\\b`).test(body));
  const head = `// Generated from apps/desktop/commands.json. Do not edit.\nimport type { ${records.join(", ")} } from "../records";\n`;
  return head + body.slice(body.indexOf("\n") + 1);
}

check();
const args = process.argv.slice(2);
for (let i = 0; i < args.length; i += 2) {
  const out = resolve(process.cwd(), args[i + 1]);
  const makers = { "--cpp": cpp, "--cpp-args": cppArgs, "--cpp-events": cppEvents, "--ts": ts };
  const text = makers[args[i]] ? makers[args[i]]() : null;
  if (text === null) throw new Error(`unknown option ${args[i]}`);
  mkdirSync(dirname(out), { recursive: true });
  let old = null;
  try {
    old = readFileSync(out, "utf8");
  } catch {}
  if (old !== text) writeFileSync(out, text);
}
