// The composer's drafts per conversation: text, the files waiting to be sent with it (checked for
// size and duplicates when added, images previewed) and a notice line.
import { useEffect, useMemo, useRef, useState } from "react";
import { randomUuid } from "../core/api";
import { acquireBusy } from "../core/busy";
import { maxFileSize } from "../core/deviceKeys";
import { errorText } from "../core/errorText";
import { isImageType, previewMaxBytes } from "./mime";
import { releaseSource, type FileSource } from "./shellFiles";
import { findDuplicate, sourceToBlob } from "./sources";

export interface DraftAttachment {
  id: string;
  source: FileSource;
  url?: string;
}

export interface AttachmentDraft {
  text: string;
  attachments: DraftAttachment[];
  checking: number;
  notice: string;
}

const sizeRefusal = "请选择不超过 1.10 TB 的非空文件";

const freshDraft = (): AttachmentDraft => ({ text: "", attachments: [], checking: 0, notice: "" });

/** The drafts of one chat view; `changed` re-renders its owner. */
export class DraftBook {
  private readonly drafts = new Map<string, AttachmentDraft>();
  private readonly chains = new Map<string, Promise<void>>();
  /** Bumped by `take`: work begun on an earlier draft never reaches the fresh one. */
  private readonly generations = new Map<string, number>();
  mounted = true;

  constructor(
    private readonly changed: () => void,
    private readonly urls: { create(blob: Blob): string; revoke(url: string): void } = {
      create: (blob) => URL.createObjectURL(blob),
      revoke: (url) => URL.revokeObjectURL(url),
    },
  ) {}

  get(conversationId: string): AttachmentDraft {
    let draft = this.drafts.get(conversationId);
    if (!draft) this.drafts.set(conversationId, (draft = freshDraft()));
    return draft;
  }

  private patch(conversationId: string, patch: Partial<AttachmentDraft>): void {
    if (!this.mounted) return;
    this.drafts.set(conversationId, { ...this.get(conversationId), ...patch });
    this.changed();
  }

  setText(conversationId: string, text: string): void {
    this.patch(conversationId, { text });
  }

  setNotice(conversationId: string, notice: string): void {
    this.patch(conversationId, { notice });
  }

  remove(conversationId: string, attachmentId: string): void {
    const draft = this.get(conversationId);
    const gone = draft.attachments.find((a) => a.id === attachmentId);
    if (!gone) return;
    if (gone.url) this.urls.revoke(gone.url);
    releaseSource(gone.source);
    this.patch(conversationId, { attachments: draft.attachments.filter((a) => a !== gone) });
  }

  take(conversationId: string): { text: string; attachments: DraftAttachment[] } {
    const draft = this.get(conversationId);
    for (const a of draft.attachments) if (a.url) this.urls.revoke(a.url);
    this.drafts.set(conversationId, freshDraft());
    this.generations.set(conversationId, (this.generations.get(conversationId) ?? 0) + 1);
    this.changed();
    return { text: draft.text.trim(), attachments: [...draft.attachments] };
  }

  add(conversationId: string, sources: readonly FileSource[]): Promise<void> {
    const release = acquireBusy();
    const start = this.get(conversationId);
    this.patch(conversationId, { checking: start.checking + sources.length, notice: "" });
    const generation = this.generations.get(conversationId) ?? 0;
    const previous = this.chains.get(conversationId) ?? Promise.resolve();
    const work = previous.then(async () => {
      for (const source of sources) {
        await this.addOne(conversationId, source, generation);
        // A fresh draft from `take` started its own count at 0.
        if ((this.generations.get(conversationId) ?? 0) === generation) {
          this.patch(conversationId, { checking: Math.max(0, this.get(conversationId).checking - 1) });
        }
      }
    });
    const done = work.finally(() => {
      if (this.chains.get(conversationId) === done) this.chains.delete(conversationId);
      release();
    });
    this.chains.set(conversationId, done);
    return done;
  }

  private async addOne(conversationId: string, source: FileSource, generation: number): Promise<void> {
    const replaced = () => !this.mounted || (this.generations.get(conversationId) ?? 0) !== generation;
    if (replaced()) {
      releaseSource(source);
      return;
    }
    try {
      if ("error" in source && source.error) throw new Error(source.error);
      if (source.size <= 0 || source.size > maxFileSize) throw new Error(sizeRefusal);
      const snapshot = this.get(conversationId).attachments.map((a) => a.source);
      const present = () => this.get(conversationId).attachments.map((a) => a.source);
      let duplicate: boolean;
      try {
        duplicate = await findDuplicate(source, snapshot);
      } catch (error) {
        if (snapshot.every((s) => present().includes(s))) throw error;
        duplicate = await findDuplicate(source, present());
      }
      if (duplicate && !snapshot.every((s) => present().includes(s)))
        duplicate = await findDuplicate(source, present());
      if (duplicate) {
        this.setNotice(conversationId, `已添加该文件：${source.name ?? ""}`);
        releaseSource(source);
        return;
      }
      const attachment: DraftAttachment = { id: randomUuid(), source };
      if (isImageType(source.type ?? "") && source.size <= previewMaxBytes)
        attachment.url = this.urls.create(await sourceToBlob(source));
      if (replaced()) {
        if (attachment.url) this.urls.revoke(attachment.url);
        releaseSource(source);
        return;
      }
      this.patch(conversationId, { attachments: [...this.get(conversationId).attachments, attachment] });
    } catch (error) {
      releaseSource(source);
      this.setNotice(
        conversationId,
        errorText(error instanceof Error ? error : new Error(String(error)), "无法添加文件，请重试"),
      );
    }
  }

  /** Revokes every preview, releases every source and forgets all drafts. */
  dispose(): void {
    this.mounted = false;
    for (const draft of this.drafts.values()) {
      for (const a of draft.attachments) {
        if (a.url) this.urls.revoke(a.url);
        releaseSource(a.source);
      }
    }
    this.drafts.clear();
  }
}

export interface AttachmentDrafts {
  current: AttachmentDraft;
  get(conversationId: string): AttachmentDraft;
  add(conversationId: string, sources: unknown[]): Promise<void>;
  setText(text: string): void;
  setTextOf(conversationId: string, text: string): void;
  notice(conversationId: string, text: string): void;
  setNotice(conversationId: string, text: string): void;
  remove(attachmentId: string): void;
  take(conversationId: string): { text: string; attachments: DraftAttachment[] };
}

export function useAttachmentDrafts(selected: string): AttachmentDrafts {
  const [, setVersion] = useState(0);
  const book = useRef<DraftBook | null>(null);
  if (!book.current) book.current = new DraftBook(() => setVersion((v) => v + 1));
  const drafts = book.current;
  useEffect(() => {
    drafts.mounted = true;
    return () => drafts.dispose();
  }, [drafts]);
  const current = drafts.get(selected);
  return useMemo(
    () => ({
      current,
      get: (c) => drafts.get(c),
      add: (c, sources) => drafts.add(c, sources as FileSource[]),
      setText: (text) => drafts.setText(selected, text),
      setTextOf: (c, text) => drafts.setText(c, text),
      notice: (c, text) => drafts.setNotice(c, text),
      setNotice: (c, text) => drafts.setNotice(c, text),
      remove: (id) => drafts.remove(selected, id),
      take: (c) => drafts.take(c),
    }),
    [drafts, selected, current],
  );
}
