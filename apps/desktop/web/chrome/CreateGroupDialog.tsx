import { useEffect, useMemo, useRef, useState } from "react";
import { apiRequest } from "../core/api";
import { useSingleRun } from "../core/singleRun";
import type { UserSummary } from "../core/records";
import { AvatarEditor, Button, Field, Modal, Notice, SelectionSummary, TextInput } from "../core/ui";
import { GroupAvatar, GroupIcon, nextGroupAvatarId, randomGroupAvatarId } from "./GroupAvatar";
import { byPresenceThenName, filterPeople, MAX_GROUP_MEMBERS, personOf, toggleChosen, type Person } from "./groupRules";
import { PeopleList, PersonChip, PersonOption } from "./PeopleList";
import "./groups.css";

/** How often the open dialog reads the contacts again, as often as the conversation list is read. */
const contactsReadMs = 5_000;

export interface CreateGroupDialogProps {
  selfUser: UserSummary;
  onClose: () => void;
  onCreated: (conversationId: string) => void;
  /** Changes whenever the server says the contacts changed: the list is read again. */
  contactsRevision?: number;
}

export function CreateGroupDialog({ selfUser, onClose, onCreated, contactsRevision = 0 }: CreateGroupDialogProps) {
  const [avatarId, setAvatarId] = useState(() => randomGroupAvatarId());
  const [name, setName] = useState("");
  const [query, setQuery] = useState("");
  const [contacts, setContacts] = useState<Person[]>([]);
  const [chosen, setChosen] = useState<string[]>([]);
  const [error, setError] = useState("");
  const creation = useSingleRun();
  const creating = creation.running;

  // Read when the dialog opens, on every change of the contacts, and as often as the conversation list
  // while it stays open: presence is not pushed, so the list keeps the presence the server has now.
  // The choices made so far are kept; a failed later read keeps the list it has.
  const [readTick, setReadTick] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setReadTick((n) => n + 1), contactsReadMs);
    return () => clearInterval(timer);
  }, []);
  const loaded = useRef(false);
  useEffect(() => {
    let current = true;
    const failed = () => {
      if (current && !loaded.current) setError("联系人加载失败，请稍后重试");
    };
    apiRequest<{ contacts?: unknown[] }>("/contacts").then((answer) => {
      if (!current) return;
      if (!Array.isArray(answer?.contacts)) return failed();
      loaded.current = true;
      setContacts(answer.contacts.map((c) => personOf(c)).filter((c): c is Person => c !== null));
    }, failed);
    return () => {
      current = false;
    };
  }, [contactsRevision, readTick]);

  const visible = useMemo(() => byPresenceThenName(filterPeople(contacts, query)), [contacts, query]);
  const chips = chosen.map((id) => contacts.find((c) => c.id === id)).filter((c): c is Person => c !== undefined);

  const create = async () => {
    if (creation.isRunning()) return;
    const trimmed = name.trim();
    if (trimmed === "" || chosen.length === 0) {
      setError("请输入群名称并至少选择一位联系人");
      return;
    }
    await creation.run(async () => {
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
      }
    });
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
          <PeopleList
            query={query}
            onQueryChange={setQuery}
            searchLabel="搜索联系人"
            people={visible}
            row={(c) => (
              <PersonOption
                key={c.id}
                person={c}
                selected={chosen.includes(c.id)}
                status={c.online ? "在线" : "离线"}
                onToggle={() => setChosen((old) => toggleChosen(old, c.id, 1))}
              />
            )}
            emptyTitle="没有找到联系人"
            emptyDescription="试试输入其他姓名或号码"
            className="group-option-list create-group-contact-list"
          />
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
            <PersonChip person={selfUser} />
            {chips.map((c) => (
              <PersonChip key={c.id} person={c} onRemove={() => setChosen((old) => old.filter((x) => x !== c.id))} />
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
