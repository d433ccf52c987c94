import { useEffect, useMemo, useState, type ReactNode } from "react";
import type { SignedInViewProps } from "../core/session";
import type { PasswordLockModel } from "../core/appLock";
import type { Conversation } from "../core/records";
import type { ChatController } from "./useChatController";

/**
 * Every dialog or panel the chat shell can show over the conversation, in the order they are drawn. A name
 * here gets its open/close pair in the controller; its view goes into the program's table
 * (app/chatDialogs.tsx) and its opener is handed to the control that opens it.
 */
const dialogNames = ["contactDetails", "settings", "lan", "addContact", "createGroup", "groupInfo"] as const;
export type DialogName = (typeof dialogNames)[number];

/** The open dialogs, each with the conversation that was selected when it opened. */
type OpenDialogs = Readonly<Partial<Record<DialogName, string>>>;

/** One function for each dialog. */
export type DialogActions = Record<DialogName, () => void>;

/** The openers handed to the controls: only a dialog that is built has one, and a control without it is not shown. */
export type DialogOpeners = Partial<DialogActions>;

export interface ShellDialogContext {
  controller: ChatController;
  shell: SignedInViewProps;
  /** Closes this dialog. */
  close: () => void;
  /** The PIN lock, for the settings dialog's lock settings. */
  lock: PasswordLockModel;
  /** Gives the focus to the conversation list (once the closing dialog has let it go). */
  focusConversationList: () => void;
}

export type ShellDialogView = (context: ShellDialogContext) => ReactNode;
export type ShellDialogTable = Partial<Record<DialogName, ShellDialogView>>;

/** The dialogs that belong to the conversation they were opened in: drawn only there, closed once another is selected. */
const boundToConversation: readonly DialogName[] = ["contactDetails"];

/** The dialogs drawn only over a conversation of their kind. */
const drawnOver: Partial<Record<DialogName, (active: Conversation | undefined) => boolean>> = {
  contactDetails: (active) => active?.kind === "DIRECT" && !!active.otherUser,
  groupInfo: (active) => active?.kind === "GROUP" && !!active.group,
};

/** The dialogs to render now, in the shell's order: open, built, and over a conversation they may be drawn over. */
function shownDialogs(table: ShellDialogTable, open: OpenDialogs, active: Conversation | undefined): DialogName[] {
  return dialogNames.filter((name) => {
    const openedIn = open[name];
    if (openedIn === undefined || !table[name]) return false;
    if (boundToConversation.includes(name) && active?.id !== openedIn) return false;
    return drawnOver[name]?.(active) ?? true;
  });
}

function without(open: OpenDialogs, names: readonly DialogName[]): OpenDialogs {
  if (!names.some((name) => open[name] !== undefined)) return open;
  const rest = { ...open };
  for (const name of names) delete rest[name];
  return rest;
}

function eachDialog(run: (name: DialogName) => void): DialogActions {
  return Object.fromEntries(dialogNames.map((name) => [name, () => run(name)])) as DialogActions;
}

const noneOpen: OpenDialogs = {};

/** The dialogs over the chat: which are open, the open/close pair of each, and which are drawn now. */
export interface ShellDialogs {
  /** The open dialogs, each with the conversation it was opened in. */
  openedIn: OpenDialogs;
  /** The dialogs to render now, in the shell's order. */
  shown: DialogName[];
  /** Each opens its dialog in the conversation selected now. */
  open: DialogActions;
  /** Each closes its dialog. */
  close: DialogActions;
  /** Closes every dialog (a conversation opened from a notification). */
  closeAll: () => void;
}

export function useShellDialogs(
  table: ShellDialogTable,
  selected: string,
  active: Conversation | undefined,
): ShellDialogs {
  const [openedIn, setOpenedIn] = useState(noneOpen);
  // A dialog bound to its conversation closes once another is selected.
  useEffect(() => {
    const stale = boundToConversation.filter((name) => (openedIn[name] ?? selected) !== selected);
    if (stale.length > 0) setOpenedIn((open) => without(open, stale));
  }, [openedIn, selected]);
  const fixed = useMemo(
    () => ({
      close: eachDialog((name) => setOpenedIn((open) => without(open, [name]))),
      closeAll: () => setOpenedIn((open) => without(open, dialogNames)),
    }),
    [],
  );
  return {
    openedIn,
    shown: shownDialogs(table, openedIn, active),
    open: eachDialog((name) => setOpenedIn((open) => (open[name] === selected ? open : { ...open, [name]: selected }))),
    ...fixed,
  };
}

/** The openers of the dialogs the table has, for the controls. */
export function builtOpeners(table: ShellDialogTable, open: DialogActions): DialogOpeners {
  return Object.fromEntries(dialogNames.filter((name) => table[name]).map((name) => [name, open[name]]));
}
