import { useEffect, useMemo, useRef, useState } from "react";
import { apiRequest } from "../core/api";
import type { UserSummary } from "../core/records";
import {
  AvatarEditor,
  Button,
  Chip,
  EmptyState,
  Field,
  Modal,
  Notice,
  SearchInput,
  SelectionOption,
  SelectionSummary,
  TextInput,
} from "../core/ui";
import { GroupAvatar, GroupIcon, nextGroupAvatarId, randomGroupAvatarId, userAvatarSrc } from "./GroupAvatar";
import { byPresenceThenName, filterPeople, MAX_GROUP_MEMBERS, personOf, toggleChosen, type Person } from "./groupRules";
import "./groups.css";

export interface CreateGroupDialogProps {
  selfUser: UserSummary;
  onClose: () => void;
  onCreated: (conversationId: string) => void;
}

export function CreateGroupDialog({ selfUser, onClose, onCreated }: CreateGroupDialogProps) {
  const [avatarId, setAvatarId] = useState(() => randomGroupAvatarId());
  const [name, setName] = useState("");
  const [query, setQuery] = useState("");
  const [contacts, setContacts] = useState<Person[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const [error, setError] = useState("");
  const [creating, setCreating] = useState(false);
  const running = useRef(false);

  useEffect(() => {
    let current = true;
    apiRequest<{ contacts?: unknown[] }>("/contacts").then(
      (answer) => {
        if (!current) return;
        if (!Array.isArray(answer?.contacts)) {
          setError("联系人加载失败，请稍后重试");
          return;
        }
        // Presence is not shown here: every contact is listed as offline.
        setContacts(answer.contacts.map((c) => personOf(c, false)).filter((c): c is Person => c !== null));
      },
      () => {
        if (current) setError("联系人加载失败，请稍后重试");
      },
    );
    return () => {
      current = false;
    };
  }, []);

  const visible = useMemo(() => byPresenceThenName(filterPeople(contacts, query)), [contacts, query]);
  const chips = chosen.map((id) => contacts.find((c) => c.id === id)).filter((c): c is Person => c !== undefined);

  const create = async () => {
    if (running.current) return;
    const trimmed = name.trim();
    if (trimmed === "" || chosen.length === 0) {
      setError("请输入群名称并至少选择一位联系人");
      return;
    }
    running.current = true;
    setCreating(true);
    setError("");
    try {
      const answer = await apiRequest<{ id?: unknown }>("/conversations/groups", {
        method: "POST",
        body: { name: trimmed, avatarId, memberUserIds: chosen },
      });
      if (typeof answer?.id !== "string" || answer.id === "") throw new Error("no conversation id");
      onCreated(answer.id);
    } catch {
      setError("创建群聊失败，请稍后重试");
    } finally {
      running.current = false;
      setCreating(false);
    }
  };

  return (
    <Modal
      title="创建群聊"
      description="选择联系人，开启一段多人对话"
      icon={<GroupIcon size={20} />}
      size="columns"
      mobile="fullscreen"
      busy={creating}
      onClose={onClose}
      className="group-create-modal"
    >
      <div className="group-columns create-group-content">
        <section className="group-pane group-contacts-pane" aria-label="联系人">
          <div className="group-pane-heading">
            <strong>联系人</strong>
            <span>{contacts.length} 位可邀请</span>
          </div>
          <SearchInput value={query} onValueChange={setQuery} placeholder="搜索姓名或号码" aria-label="搜索联系人" />
          <div className="group-option-list create-group-contact-list">
            {visible.length === 0 ? (
              <EmptyState title="没有找到联系人" description="试试输入其他姓名或号码" />
            ) : (
              visible.map((c) => (
                <SelectionOption
                  key={c.id}
                  title={c.displayName}
                  description={`#${c.accountNumber}`}
                  leading={
                    <img className="group-option-avatar" src={userAvatarSrc(c.avatarId)} alt="" draggable={false} />
                  }
                  selected={chosen.includes(c.id)}
                  status={c.online ? "在线" : "离线"}
                  onClick={() => setChosen((old) => toggleChosen(old, c.id, 1))}
                />
              ))
            )}
          </div>
        </section>
        <section className="group-pane group-side-pane">
          <div className="group-setup">
            <AvatarEditor onClick={() => setAvatarId((id) => nextGroupAvatarId(id))}>
              <GroupAvatar avatarId={avatarId} className="group-setup-avatar" />
            </AvatarEditor>
            <Field label="群聊名称">
              <TextInput
                maxLength={40}
                placeholder="例如：周末一起玩"
                autoFocus
                value={name}
                onChange={(e) => setName(e.target.value)}
              />
            </Field>
          </div>
          <SelectionSummary
            count={`${chosen.length + 1}/${MAX_GROUP_MEMBERS} 人`}
            listClassName="group-chips create-group-chips"
          >
            <Chip
              label={selfUser.displayName}
              leading={<img src={userAvatarSrc(selfUser.avatarId)} alt="" draggable={false} />}
            />
            {chips.map((c) => (
              <Chip
                key={c.id}
                label={c.displayName}
                leading={<img src={userAvatarSrc(c.avatarId)} alt="" draggable={false} />}
                onRemove={() => setChosen((old) => old.filter((x) => x !== c.id))}
              />
            ))}
          </SelectionSummary>
          {error ? <Notice tone="danger">{error}</Notice> : null}
          <footer className="group-footer">
            <span>{chosen.length > 0 ? `已选择 ${chosen.length} 位联系人` : "还没有选择联系人"}</span>
            <Button
              onClick={() => void create()}
              loading={creating}
              disabled={name.trim() === "" || chosen.length === 0}
            >
              {creating ? "创建中…" : "创建"}
            </Button>
          </footer>
        </section>
      </div>
    </Modal>
  );
}
