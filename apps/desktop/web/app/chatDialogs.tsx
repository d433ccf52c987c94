import type { ShellDialogTable } from "../conversations/shellDialogs";
import { changePassword } from "../core/passwordChange";
import { AddContactDialog } from "../chrome/AddContactDialog";
import { ContactDetailsDialog } from "../chrome/ContactDetailsDialog";
import { CreateGroupDialog } from "../chrome/CreateGroupDialog";
import { GroupInfoPanel } from "../chrome/GroupInfoPanel";
import { SettingsDialog } from "../chrome/SettingsDialog";
import { LanPanel } from "../files/LanPanel";

/**
 * The views of the dialogs this program has over the chat screen, by their
 * names in shellDialogs. A dialog counts as open only while it is rendered, so
 * a name missing here never holds read tracking back, and the control that
 * would open it is not shown. A new dialog is named in that list, drawn here,
 * and opened by its control.
 */
export const builtDialogs: ShellDialogTable = {
  contactDetails: ({ controller: c, shell, close }) => {
    const other = c.active?.otherUser;
    return other ? (
      <ContactDetailsDialog key={other.id} user={other} currentUserId={shell.auth.user.id} onClose={close} />
    ) : null;
  },
  addContact: ({ controller: c, shell, close }) => (
    <AddContactDialog
      auth={shell.auth}
      onClose={close}
      onStarted={(id) => {
        close();
        void c.reload().catch(() => undefined);
        c.setSelected(id);
      }}
      onContactsChanged={() => void c.reload().catch(() => undefined)}
      contactsRevision={c.contactsRevision}
    />
  ),
  createGroup: ({ controller: c, shell, close }) => (
    <CreateGroupDialog
      selfUser={{ ...shell.auth.user, ...c.profile }}
      contactsRevision={c.contactsRevision}
      onClose={close}
      onCreated={(id) => {
        close();
        void c.reload().catch(() => undefined);
        c.setSelected(id);
      }}
    />
  ),
  groupInfo: ({ controller: c, shell, close, focusConversationList }) => {
    const active = c.active;
    if (active?.kind !== "GROUP" || !active.group) return null;
    return (
      <GroupInfoPanel
        conversation={{ ...active.group, id: active.id }}
        userId={shell.auth.user.id}
        onClose={close}
        onChanged={() => c.reload().catch(() => undefined)}
        onLeft={() => {
          // The conversation is gone, and with it the header control the focus would go back to.
          c.setSelected("");
          focusConversationList();
        }}
      />
    );
  },
  lan: ({ controller: c, close }) => <LanPanel shown online={c.online} onBack={close} />,
  settings: ({ controller: c, shell, close, lock }) => (
    <SettingsDialog
      auth={shell.auth}
      signOut={shell.signOut}
      setSettingsOpen={(open) => {
        if (!open) close();
      }}
      profile={c.profile}
      profileName={c.profileName}
      setProfileName={c.setProfileName}
      profileAvatar={c.profileAvatar}
      copiedNumber={c.copiedNumber}
      saveProfile={c.saveProfile}
      saveAvatar={c.saveAvatar}
      copyAccountNumber={c.copyAccountNumber}
      hideNotificationContent={c.hideNotificationContent}
      setHideNotificationContent={c.setHideNotificationContent}
      sendWithCtrlEnter={c.sendWithCtrlEnter}
      setSendWithCtrlEnter={c.setSendWithCtrlEnter}
      changePassword={changePassword}
      passwordLock={lock}
    />
  ),
};
