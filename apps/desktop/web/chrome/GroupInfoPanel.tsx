import { Crown, LogOut, UserMinus, UserRoundPlus } from "lucide-react";
import { useState } from "react";
import { apiPath } from "../core/api";
import {
  ActionCard,
  AvatarEditor,
  Button,
  ConfirmDialog,
  Field,
  IconButton,
  Modal,
  ModalBody,
  ModalFooter,
  Notice,
  SelectionSummary,
  TextInput,
} from "../core/ui";
import { AutoDeleteSetting } from "./AutoDeleteSetting";
import { ContactDetailsDialog } from "./ContactDetailsDialog";
import { GroupAvatar, GroupIcon, nextGroupAvatarId, userAvatarSrc } from "./GroupAvatar";
import { MAX_GROUP_MEMBERS } from "./groupRules";
import { PeopleList, PersonChip, PersonOption } from "./PeopleList";
import { useGroupInfo, type GroupInfoProps, type GroupInfoState, type GroupMember } from "./useGroupInfo";
import "./groups.css";

function MemberRow({ g, member, onDetails }: { g: GroupInfoState; member: GroupMember; onDetails: () => void }) {
  const me = member.id === g.userId;
  const name = member.displayName;
  return (
    <div className="group-member-row">
      <Button
        variant="ghost"
        className="group-member-profile"
        aria-label={`查看${name}的用户详情`}
        title="查看用户详情"
        onClick={onDetails}
      >
        <img className="group-member-avatar" src={userAvatarSrc(member.avatarId)} alt="" draggable={false} />
        <span className="group-member-copy">
          <strong>
            {name}
            {me ? "（我）" : ""}
          </strong>
          <small>#{member.accountNumber}</small>
        </span>
      </Button>
      {member.role === "OWNER" ? (
        <span className="group-owner-tag">
          <Crown size={13} aria-hidden="true" />
          群主
        </span>
      ) : null}
      {g.owner && !me ? (
        <span className="group-member-actions">
          <IconButton
            aria-label={`转让群主给${name}`}
            title={`转让群主给${name}`}
            disabled={g.busy}
            onClick={() =>
              g.setPending({
                title: "转让群主",
                description: `确定将群主转让给 ${name} 吗？转让后你将成为普通成员。`,
                confirmText: "转让",
                danger: false,
                run: () => g.transferOwner(member.id),
              })
            }
          >
            <Crown size={15} />
          </IconButton>
          <IconButton
            variant="danger"
            aria-label={`移除${name}`}
            title={`移除${name}`}
            disabled={g.busy}
            onClick={() =>
              g.setPending({
                title: "移除成员",
                description: `确定将 ${name} 移出群聊吗？`,
                confirmText: "移除",
                danger: true,
                run: () => g.action(apiPath`/conversations/${g.groupId}/members/${member.id}`, "DELETE"),
              })
            }
          >
            <UserMinus size={15} />
          </IconButton>
        </span>
      ) : null}
    </div>
  );
}

function AddMembersDialog({ g }: { g: GroupInfoState }) {
  const chosen = g.addSelection.length;
  const chips = g.candidates.filter((c) => g.addSelection.includes(c.id));
  return (
    <Modal
      title="添加成员"
      description="从你的联系人中选择，可多选"
      icon={<UserRoundPlus size={20} />}
      mobile="sheet"
      busy={g.busy}
      onClose={() => g.setAddOpen(false)}
      className="group-add-modal"
    >
      <ModalBody className="group-add-content">
        {chosen > 0 ? (
          <SelectionSummary count={`${chosen} 人`} listClassName="group-add-chips">
            {chips.map((c) => (
              <PersonChip key={c.id} person={c} onRemove={() => g.toggleCandidate(c.id)} />
            ))}
          </SelectionSummary>
        ) : null}
        <PeopleList
          query={g.addQuery}
          onQueryChange={g.setAddQuery}
          searchLabel="搜索联系人"
          people={g.visibleCandidates}
          row={(c) => (
            <PersonOption
              key={c.id}
              person={c}
              selected={g.addSelection.includes(c.id)}
              onToggle={() => g.toggleCandidate(c.id)}
            />
          )}
          emptyTitle="没有可添加的联系人"
          emptyDescription="试试其他搜索内容，或检查联系人是否已加入群聊"
          className="group-option-list group-add-list"
        />
        {g.addError ? <Notice tone="danger">{g.addError}</Notice> : null}
      </ModalBody>
      <ModalFooter className="group-footer">
        <span>{chosen > 0 ? `已选择 ${chosen} 位联系人` : "还没有选择联系人"}</span>
        <Button onClick={() => void g.confirmAdd()} loading={g.busy} disabled={chosen === 0}>
          {g.busy ? "添加中…" : "添加"}
        </Button>
      </ModalFooter>
    </Modal>
  );
}

export function GroupInfoPanel(props: GroupInfoProps) {
  const g = useGroupInfo(props);
  const [detailsId, setDetailsId] = useState("");
  const { conversation } = g;
  const count = g.members.length;
  const details = g.members.find((m) => m.id === detailsId);
  const leaveOrDissolve = () =>
    g.setPending(
      g.owner
        ? {
            title: "解散群聊",
            description: `确定解散「${conversation.name}」吗？解散后所有成员都会被移出，且无法恢复。`,
            confirmText: "解散",
            danger: true,
            run: () => g.action(apiPath`/conversations/${g.groupId}`, "DELETE"),
          }
        : {
            title: "退出群聊",
            description: `确定退出「${conversation.name}」吗？退出后需重新接受邀请才能加入。`,
            confirmText: "退出",
            danger: true,
            run: () => g.action(apiPath`/conversations/${g.groupId}/leave`, "POST"),
          },
    );

  return (
    <Modal
      title="群信息"
      description={`${conversation.name} · ${count} 名成员`}
      icon={<GroupIcon size={20} />}
      size="columns"
      mobile="sheet"
      busy={g.busy}
      onClose={props.onClose}
      className="group-info-modal"
    >
      <div className="group-columns group-info-columns group-info-content">
        <section className="group-pane group-members-pane" aria-label="群成员">
          <div className="group-pane-heading">
            <strong>群成员</strong>
            <span>
              {count}/{MAX_GROUP_MEMBERS}
            </span>
          </div>
          <PeopleList
            query={g.memberQuery}
            onQueryChange={g.setMemberQuery}
            searchLabel="搜索群成员"
            people={g.visibleMembers}
            row={(m) => <MemberRow key={m.id} g={g} member={m} onDetails={() => setDetailsId(m.id)} />}
            emptyTitle="没有找到成员"
            emptyDescription="试试输入其他姓名或号码"
            className="group-member-list group-info-member-list"
          />
        </section>
        <section className="group-pane group-side-pane">
          {g.owner ? (
            <form
              className="group-setup"
              onSubmit={(e) => {
                e.preventDefault();
                if (g.groupName.trim() !== "" && g.profileDirty) void g.saveGroup();
              }}
            >
              <AvatarEditor onClick={() => g.setGroupAvatar(nextGroupAvatarId(g.groupAvatar))}>
                <GroupAvatar avatarId={g.groupAvatar} className="group-setup-avatar" />
              </AvatarEditor>
              <Field label="群聊名称">
                <TextInput
                  maxLength={40}
                  aria-label="群名称"
                  value={g.groupName}
                  onChange={(e) => g.setGroupName(e.target.value)}
                />
              </Field>
              <Button type="submit" size="small" disabled={g.busy || g.groupName.trim() === "" || !g.profileDirty}>
                保存
              </Button>
            </form>
          ) : (
            <div className="group-setup group-setup-readonly">
              <GroupAvatar avatarId={conversation.avatarId} className="group-setup-avatar" />
              <strong className="group-setup-name">{conversation.name}</strong>
              <small>{count} 名成员</small>
            </div>
          )}
          <ActionCard
            title="添加成员"
            description="邀请联系人加入群聊"
            icon={<UserRoundPlus size={18} />}
            onClick={g.openAdd}
          />
          <AutoDeleteSetting title="自动删除该群的聊天记录" />
          {g.error ? <Notice tone="danger">{g.error}</Notice> : null}
          <footer className="group-footer">
            <span>{g.owner ? "你是群主" : "你是成员"}</span>
            <Button variant="danger" disabled={g.busy} onClick={leaveOrDissolve}>
              <LogOut size={16} />
              {g.owner ? "解散群聊" : "退出群聊"}
            </Button>
          </footer>
        </section>
      </div>
      {g.addOpen ? <AddMembersDialog g={g} /> : null}
      {g.pending ? (
        <ConfirmDialog
          tone={g.pending.danger ? "danger" : "info"}
          title={g.pending.title}
          description={g.pending.description}
          confirmText={g.pending.confirmText ?? "确认"}
          cancelText="取消"
          busy={g.busy}
          error={g.error}
          onConfirm={() => void g.runPending()}
          onCancel={() => g.setPending(null)}
        />
      ) : null}
      {details ? (
        <ContactDetailsDialog
          key={details.id}
          user={details}
          currentUserId={g.userId}
          onClose={() => setDetailsId("")}
        />
      ) : null}
    </Modal>
  );
}
