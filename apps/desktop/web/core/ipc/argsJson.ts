import type { JsonCommands } from "./generated/commands";

declare const argsOf: unique symbol;

/** A command's arguments as the JSON text sent for them, written by `argsJsonText`. */
export type ArgsJsonText<K extends keyof JsonCommands> = string & { readonly [argsOf]: K };

/**
 * Writes a command's arguments as JSON text from a value of their generated type. `write` turns the
 * value into the text: JSON.stringify, unless the value holds what that cannot write exactly (an
 * integer past 2^53).
 */
export function argsJsonText<K extends keyof JsonCommands>(
  _command: K,
  args: JsonCommands[K]["args"],
  write: (args: JsonCommands[K]["args"]) => string = JSON.stringify,
): ArgsJsonText<K> {
  return write(args) as ArgsJsonText<K>;
}
