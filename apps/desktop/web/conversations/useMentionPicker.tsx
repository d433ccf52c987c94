import {
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type KeyboardEvent,
  type ReactNode,
  type RefObject,
} from "react";
import { createPortal } from "react-dom";
import { userAvatarSrc } from "../chrome/GroupAvatar";
import {
  findMentionQuery,
  insertMention,
  mentionCandidates,
  moveActive,
  placePicker,
  type PickerPlacement,
} from "./mentions";
import type { GroupMember } from "./useGroupMembers";

export interface MentionPickerInputs {
  selected: string;
  enabled: boolean;
  members: ReadonlyMap<string, GroupMember> | undefined;
  selfId: string;
  text: string;
  setText: (text: string) => void;
  input: RefObject<HTMLTextAreaElement | null>;
}

interface Snapshot {
  conversationId: string;
  text: string;
  start: number;
  end: number;
}

export interface MentionPicker {
  sync: () => void;
  onKeyDown: (event: KeyboardEvent<HTMLTextAreaElement>) => boolean;
  onBlur: () => void;
  onCompositionStart: () => void;
  onCompositionEnd: () => void;
  aria: Record<string, string | boolean | undefined>;
  popup: ReactNode;
  open: boolean;
}

/** The @-mention picker of a group composer. */
export function useMentionPicker({
  selected,
  enabled,
  members,
  selfId,
  text,
  setText,
  input,
}: MentionPickerInputs): MentionPicker {
  const [snapshot, setSnapshot] = useState<Snapshot | null>(null);
  const [dismissed, setDismissed] = useState(false);
  const [composing, setComposing] = useState(false);
  const [active, setActive] = useState(0);
  const [placement, setPlacement] = useState<PickerPlacement>({ left: 0, bottom: 0, width: 280, maxHeight: 260 });
  const listId = useId();
  const listRef = useRef<HTMLDivElement>(null);

  const sync = useCallback(() => {
    const el = input.current;
    if (!el) return;
    setSnapshot({ conversationId: selected, text: el.value, start: el.selectionStart ?? 0, end: el.selectionEnd ?? 0 });
    setDismissed(false);
    setActive(0);
  }, [input, selected]);

  const mention =
    enabled &&
    !dismissed &&
    !composing &&
    snapshot &&
    snapshot.conversationId === selected &&
    snapshot.text === text &&
    snapshot.start === snapshot.end
      ? findMentionQuery(snapshot.text, snapshot.start)
      : null;
  const open = mention !== null;
  const candidates = open ? mentionCandidates(members, selfId, mention.query) : [];
  const activeIndex = Math.min(active, Math.max(0, candidates.length - 1));

  const insert = (member: GroupMember) => {
    if (!mention) return;
    const result = insertMention(text, mention, member.displayName);
    if (!result) return;
    setText(result.text);
    setDismissed(true);
    const conversation = selected;
    requestAnimationFrame(() => {
      const el = input.current;
      if (!el || el.dataset.conversation !== conversation) return;
      el.focus();
      el.setSelectionRange(result.caret, result.caret);
    });
  };

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>): boolean => {
    if (!open) return false;
    const native = event.nativeEvent;
    if (native.isComposing || native.keyCode === 229) return false;
    if (event.key === "Escape") {
      event.preventDefault();
      setDismissed(true);
      return true;
    }
    if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      if (candidates.length === 0) return false;
      event.preventDefault();
      setActive(moveActive(activeIndex, candidates.length, event.key === "ArrowDown" ? 1 : -1));
      return true;
    }
    const plainEnter = event.key === "Enter" && !event.shiftKey && !event.ctrlKey && !event.metaKey && !event.altKey;
    if (plainEnter || (event.key === "Tab" && !event.shiftKey && candidates.length > 0)) {
      event.preventDefault();
      if (candidates.length > 0) insert(candidates[activeIndex]);
      return true;
    }
    return false;
  };

  useLayoutEffect(() => {
    if (!open) return undefined;
    const place = () => {
      const el = input.current;
      if (!el) return;
      const rect = el.getBoundingClientRect();
      const vv = window.visualViewport;
      setPlacement(
        placePicker(
          rect,
          vv
            ? { width: vv.width, height: vv.height, offsetTop: vv.offsetTop }
            : { width: window.innerWidth, height: window.innerHeight, offsetTop: 0 },
          window.innerHeight,
        ),
      );
    };
    place();
    window.addEventListener("resize", place);
    window.addEventListener("scroll", place, { capture: true });
    window.visualViewport?.addEventListener("resize", place);
    return () => {
      window.removeEventListener("resize", place);
      window.removeEventListener("scroll", place, { capture: true });
      window.visualViewport?.removeEventListener("resize", place);
    };
  }, [open, text, input]);

  useEffect(() => {
    if (!open) return;
    const option = listRef.current?.querySelector<HTMLElement>(`[data-index="${activeIndex}"]`);
    if (option && typeof option.scrollIntoView === "function") option.scrollIntoView({ block: "nearest" });
  }, [open, activeIndex]);

  const optionId = (i: number) => `${listId}-${i}`;
  const aria: Record<string, string | boolean | undefined> = {
    "aria-autocomplete": "list",
    "aria-expanded": open,
    "aria-controls": open ? listId : undefined,
    "aria-activedescendant": open && candidates.length > 0 ? optionId(activeIndex) : undefined,
  };

  const popup = open
    ? createPortal(
        <div
          className="mention-picker"
          style={{
            position: "fixed",
            left: placement.left,
            bottom: placement.bottom,
            width: placement.width,
            maxHeight: placement.maxHeight,
          }}
          onMouseDown={(e) => e.preventDefault()}
        >
          <div className="mention-picker-heading">选择要提醒的人</div>
          <div ref={listRef} className="mention-picker-list" role="listbox" aria-label="群成员" id={listId}>
            {candidates.map((m, i) => (
              <div
                key={m.id}
                id={optionId(i)}
                data-index={i}
                className="mention-picker-option"
                role="option"
                aria-selected={i === activeIndex}
                onClick={() => insert(m)}
              >
                <img src={userAvatarSrc(m.avatarId)} alt="" draggable={false} />
                <span className="mention-picker-copy">
                  <strong>{m.displayName}</strong>
                  <small>#{m.accountNumber}</small>
                </span>
              </div>
            ))}
          </div>
          {candidates.length === 0 ? (
            <div className="mention-picker-empty">{members ? "没有匹配的群成员" : "成员暂未加载，切回窗口可重试"}</div>
          ) : null}
          <div className="mention-picker-hint">↑↓ 选择 · Enter 确认 · Esc 关闭</div>
        </div>,
        document.body,
      )
    : null;

  return {
    sync,
    onKeyDown,
    onBlur: () => setDismissed(true),
    onCompositionStart: () => setComposing(true),
    onCompositionEnd: () => {
      setComposing(false);
      sync();
    },
    aria,
    popup,
    open,
  };
}
