import type { ChatMessage } from "../core/records";
import { newestWindow, sameWindow, sliceWindow, windowAround, type RowWindow, type WindowSlice } from "./messageWindow";

/** The read position the opening of a conversation measures unread messages from. */
export interface EntryPosition {
  read: string;
  next: string;
}

/**
 * Where the rendered window of rows sits for one opening of a conversation.
 * The hook works the slice out while rendering, so that the rows shown always
 * match the messages held; the list session moves it between renders, and a
 * move asks for a render through `rerender`.
 */
export class RenderedWindow {
  /** Set once the list has placed itself; until then the window follows the opening target. */
  placed = false;
  window: RowWindow | null = null;
  /** A message to bring into the window as soon as it is held. */
  reveal: string | null = null;
  /** Bumped by every move; `committed` catches up once the move is rendered. */
  private version = 0;
  private committed = 0;

  constructor(
    /** Conversation, user and entry request this window belongs to. */
    readonly key: string,
    /** The entry read position, once known (a conversation opened from a notification learns it later). */
    public entry: EntryPosition | null,
    private readonly rerender: () => void,
  ) {}

  /** The rows to render now; until the list is placed, the window is the one `opening` gives. */
  slice(all: ChatMessage[], opening: () => RowWindow): WindowSlice {
    if (!this.placed) this.window = opening();
    let slice = sliceWindow(all, this.window ?? newestWindow(all));
    if (this.reveal !== null) {
      const index = all.findIndex((m) => m.id === this.reveal);
      if (index >= 0) {
        this.reveal = null;
        if (index < slice.start || index >= slice.end) slice = sliceWindow(all, windowAround(all, index));
      }
    }
    this.window = slice.window;
    return slice;
  }

  /** Called once a render is on screen: moves made before it are now in the document. */
  commit(): void {
    this.committed = this.version;
  }

  /** Moves the window; refused while an earlier move has not been rendered yet. */
  move(messages: ChatMessage[], move: (messages: ChatMessage[], w: RowWindow) => RowWindow): void {
    if (!this.window || this.version !== this.committed) return;
    const next = move(messages, this.window);
    if (sameWindow(next, this.window)) return;
    this.window = next;
    this.bump();
  }

  /** The end kept when the window has to give up rows. */
  keepSide(keep: RowWindow["keep"]): void {
    if (this.window && this.window.keep !== keep) this.window = { ...this.window, keep };
  }

  /** Brings a message into the window at the next render, or once it is held. */
  revealRow(id: string): void {
    this.reveal = id;
    this.bump();
  }

  private bump(): void {
    this.version += 1;
    this.rerender();
  }
}
