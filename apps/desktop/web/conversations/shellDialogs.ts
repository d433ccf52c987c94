import type { ReactNode } from "react";
import type { SignedInViewProps } from "../core/session";
import type { PasswordLockModel } from "../core/appLock";
import type { Conversation } from "../core/records";
import type { ChatController } from "./useChatController";

/** The controller's open flags, each selecting one dialog or panel over the chat. */
export type DialogFlag = "settingsOpen" | "lanOpen" | "addContactOpen" | "createGroupOpen" | "groupInfoOpen";
export type DialogFlags = Record<DialogFlag, boolean>;

/** Every dialog the chat shell can show: the flagged ones and the shell's own contact details. */
export type ShellDialogKey = DialogFlag | "contactDetails";

export interface ShellDialogContext {
  controller: ChatController;
  shell: SignedInViewProps;
  /** The contact-details dialog's conversation (empty for the others). */
  contactDetailsFor: string;
  /** Closes this dialog. */
  close: () => void;
  /** The PIN lock, for the settings dialog's lock settings. */
  lock: PasswordLockModel;
  /** Gives the focus to the conversation list (once the closing dialog has let it go). */
  focusConversationList: () => void;
}

export type ShellDialogView = (context: ShellDialogContext) => ReactNode;
export type ShellDialogTable = Partial<Record<ShellDialogKey, ShellDialogView>>;

const flagKeys: DialogFlag[] = ["settingsOpen", "lanOpen", "addContactOpen", "createGroupOpen", "groupInfoOpen"];

/** The dialogs to render now, in the shell's order. */
export function shownDialogs(
  table: ShellDialogTable,
  flags: DialogFlags,
  active: Conversation | undefined,
  contactDetailsFor = "",
): ShellDialogKey[] {
  const shown: ShellDialogKey[] = [];
  if (
    table.contactDetails &&
    contactDetailsFor !== "" &&
    active?.id === contactDetailsFor &&
    active.kind === "DIRECT" &&
    active.otherUser
  ) {
    shown.push("contactDetails");
  }
  for (const key of flagKeys) {
    if (!flags[key] || !table[key]) continue;
    if (key === "groupInfoOpen" && !(active?.kind === "GROUP" && active.group)) continue;
    shown.push(key);
  }
  return shown;
}

/** The opener a control calls, or none when its dialog is not built (the control is then not shown). */
export function dialogOpener<T>(table: ShellDialogTable, key: ShellDialogKey, open: T): T | undefined {
  return table[key] ? open : undefined;
}
