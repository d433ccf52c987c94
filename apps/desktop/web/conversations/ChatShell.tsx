import { useState } from "react";
import { AddContactDialog } from "../chrome/AddContactDialog";
import { ContactDetailsDialog } from "../chrome/ContactDetailsDialog";
import { ConversationSidebar } from "../chrome/ConversationSidebar";
import { CreateGroupDialog } from "../chrome/CreateGroupDialog";
import { GroupInfoPanel } from "../chrome/GroupInfoPanel";
import { SettingsDialog } from "../chrome/SettingsDialog";
import type { SignedInViewProps } from "../core/AppRoot";
import { ConfirmDialog } from "../core/ui";
import { MessagePanel } from "./MessagePanel";
import { useChatController } from "./useChatController";
import "./conversations.css";
import "./chatShell.css";

/** Which pane the narrow layout shows. */
export function mobilePane(selected: string): "chat" | "list" {
  return selected !== "" ? "chat" : "list";
}

/** The signed-in chat view: the sidebar beside the message panel, and the notices of the controller. */
export function ChatShell({ platform, auth, signOut }: SignedInViewProps) {
  const [contactDetailsFor, setContactDetailsFor] = useState("");
  const c = useChatController({
    platform,
    auth,
    signOut: () => void signOut(),
    conversationObscured: contactDetailsFor !== "",
    locked: false,
    isLocked: () => false,
    onNotificationOpen: () => setContactDetailsFor(""),
  });

  return (
    <>
      <div className="chat-shell" data-mobile-pane={mobilePane(c.selected)}>
        <ConversationSidebar
          setLanOpen={c.setLanOpen}
          setSettingsOpen={c.setSettingsOpen}
          setAddContactOpen={c.setAddContactOpen}
          setCreateGroupOpen={c.setCreateGroupOpen}
          profile={c.profile}
          setProfileName={c.setProfileName}
          setProfileAvatar={c.setProfileAvatar}
          contactRequests={c.contactRequests}
          selected={c.selected}
          setSelected={c.setSelected}
          unreadCounts={c.unreadCounts}
          searchQuery={c.searchQuery}
          setSearchQuery={c.setSearchQuery}
          online={c.online}
          reconnecting={c.reconnecting}
          visibleConversations={c.visibleConversations}
          searchStatus={c.searchStatus}
          retrySearch={c.retrySearch}
        />
        <MessagePanel
          auth={auth}
          onOpenContactDetails={() => setContactDetailsFor(c.selected)}
          setGroupInfoOpen={c.setGroupInfoOpen}
          groupInfoOpen={c.groupInfoOpen}
          profile={c.profile}
          selected={c.selected}
          setSelected={c.setSelected}
          messages={c.messages}
          visibleMessages={c.visibleMessages}
          messageBeforeVisible={c.messageBeforeVisible}
          attachmentDrafts={c.attachmentDrafts}
          sending={c.sending}
          textSubmitting={c.textSubmitting}
          online={c.online}
          composerInput={c.composerInput}
          sendWithCtrlEnter={c.sendWithCtrlEnter}
          messageList={c.messageList}
          messageContent={c.messageContent}
          awayFromBottom={c.awayFromBottom}
          unreadStartId={c.unreadStartId}
          showHistoryStart={c.showHistoryStart}
          scrollToLatest={c.scrollToLatest}
          unreadCounts={c.unreadCounts}
          pageState={c.pageState}
          retryPage={c.retryPage}
          send={c.send}
          voiceDisabled={c.voiceDisabled}
          active={c.active}
          activeName={c.activeName}
          activeAvatarId={c.activeAvatarId}
          activeReadSeq={c.activeReadSeq}
          respondToRequest={c.respondToRequest}
          selectedRequest={c.selectedRequest}
          recall={c.recall}
          deleteMessage={c.deleteMessage}
          recalledDrafts={c.recalledDrafts}
          startReEdit={c.startReEdit}
          cancelReEdit={c.cancelReEdit}
          reEditing={c.reEditing}
          quoteDraft={c.quoteDraft}
          quoteMessage={c.quoteMessage}
          cancelQuote={c.cancelQuote}
          locateQuote={c.locateQuote}
          highlightedMessage={c.highlightedMessage}
        />
      </div>
      {contactDetailsFor !== "" && contactDetailsFor === c.active?.id && c.active.kind === "DIRECT" && c.active.otherUser ? (
        <ContactDetailsDialog
          key={c.active.otherUser.id}
          user={c.active.otherUser}
          currentUserId={auth.user.id}
          onClose={() => setContactDetailsFor("")}
        />
      ) : null}
      {c.addContactOpen ? (
        <AddContactDialog
          auth={auth}
          onClose={() => c.setAddContactOpen(false)}
          onStarted={(id) => {
            c.setAddContactOpen(false);
            void c.reload().catch(() => undefined);
            c.setSelected(id);
          }}
          onContactsChanged={() => void c.reload().catch(() => undefined)}
        />
      ) : null}
      {c.createGroupOpen ? (
        <CreateGroupDialog
          selfUser={{ ...auth.user, ...c.profile }}
          onClose={() => c.setCreateGroupOpen(false)}
          onCreated={(id) => {
            c.setCreateGroupOpen(false);
            void c.reload().catch(() => undefined);
            c.setSelected(id);
          }}
        />
      ) : null}
      {c.groupInfoOpen && c.active?.kind === "GROUP" && c.active.group ? (
        <GroupInfoPanel
          conversation={{ ...c.active.group, id: c.active.id }}
          userId={auth.user.id}
          onClose={() => c.setGroupInfoOpen(false)}
          onChanged={() => c.reload().catch(() => undefined)}
        />
      ) : null}
      {c.settingsOpen ? (
        <SettingsDialog
          auth={auth}
          signOut={signOut}
          setSettingsOpen={c.setSettingsOpen}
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
        />
      ) : null}
      {c.callNotice !== "" ? (
        <ConfirmDialog open tone="info" title="提示" description={c.callNotice} confirmText="知道了" onConfirm={() => c.setCallNotice("")} />
      ) : null}
    </>
  );
}
