import { invoke } from "../core/ipc/client";
import type { ComposerAttachment, ComposerDraft, ComposerDrafts } from "./Composer";
import type { DraftPort, DraftState } from "./chatEngine";

export const attachmentsUnavailableNotice = "发送文件功能尚未上线，敬请期待。";

type TextDrafts = DraftPort & { get(conversationId: string): DraftState & { notice?: string } };

function asDraft(d: DraftState & { notice?: string }): ComposerDraft {
  return { text: d.text, attachments: d.attachments as ComposerAttachment[], checking: d.checking, notice: d.notice ?? "" };
}

/**
 * The composer's view of plain text drafts while files cannot be sent yet: added files are
 * refused with a notice (clipboard entries are handed back to the shell), never dropped silently.
 */
export function textComposerDrafts(
  drafts: TextDrafts,
  selected: string,
  release: (handle: string) => Promise<unknown> = (handle) => invoke("release_attachment", { handle }),
): ComposerDrafts {
  return {
    current: asDraft(drafts.get(selected)),
    get: (c) => asDraft(drafts.get(c)),
    add: async (c, files) => {
      for (const f of files) {
        const handle = (f as { handle?: unknown } | null)?.handle;
        if (typeof handle === "string") await release(handle).catch(() => undefined);
      }
      if (files.length > 0) drafts.setNotice(c, attachmentsUnavailableNotice);
    },
    setText: (text) => drafts.setText(selected, text),
    setTextOf: (c, text) => drafts.setText(c, text),
    notice: (c, text) => drafts.setNotice(c, text),
    remove: () => undefined,
  };
}
