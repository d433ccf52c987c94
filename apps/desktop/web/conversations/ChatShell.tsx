import { useState, useSyncExternalStore } from "react";
import { ConversationSidebar } from "../chrome/ConversationSidebar";
import { dismissKeySaveNotice, getKeySaveNotice, subscribeKeySaveNotice } from "../core/deviceKeys";
import type { SignedInViewProps } from "../core/session";
import { DialogFaultBoundary, FaultBoundary, NoticeDialog, ViewFault } from "../core/ui";
import { LockScreen, usePasswordLock } from "../core/appLock";
import { getLanTransfers } from "../core/lan/lanEngine";
import { transferSource } from "../files/transfers";
import { MessagePanel } from "./MessagePanel";
import { builtOpeners, type ShellDialogContext, type ShellDialogTable, type ShellDialogView } from "./shellDialogs";
import { useChatController } from "./useChatController";
import "./conversations.css";
import "./chatShell.css";

/** Which pane the narrow layout shows. */
function mobilePane(selected: string): "chat" | "list" {
  return selected !== "" ? "chat" : "list";
}

export interface ChatShellProps extends SignedInViewProps {
  /** The dialogs that can be shown (the root passes the program's own). */
  dialogs: ShellDialogTable;
}

/** One dialog of the table, drawn as a part of its own so that a fault in it stays inside its boundary. */
function DialogSlot({ view, context }: { view: ShellDialogView | undefined; context: ShellDialogContext }) {
  return view?.(context) ?? null;
}

/** The signed-in chat view: the sidebar beside the message panel, the open dialog and the notices of the controller. */
export function ChatShell(props: ChatShellProps) {
  const { platform, auth, signOut, dialogs } = props;
  const [listFocusRequest, setListFocusRequest] = useState(0);
  const focusConversationList = () => setListFocusRequest((n) => n + 1);
  const lock = usePasswordLock(auth.user.id, platform, { transfers: transferSource, lanTransfers: getLanTransfers });
  const c = useChatController({
    platform,
    auth,
    signOut: () => void signOut(),
    locked: lock.locked,
    isLocked: lock.isLocked,
    dialogs,
  });
  const openDialog = builtOpeners(dialogs, c.dialogs.open);
  const keySaveNotice = useSyncExternalStore(subscribeKeySaveNotice, getKeySaveNotice);

  if (lock.locked) {
    const unread = Object.values(c.unreadCounts).reduce((sum, n) => sum + n, 0);
    return <LockScreen model={lock} unreadCount={unread} />;
  }

  return (
    <>
      <div className="chat-shell" data-mobile-pane={mobilePane(c.selected)}>
        <FaultBoundary
          fallback={(retry) => <ViewFault className="sidebar-fault" text="会话列表显示失败" onRetry={retry} />}
        >
          <ConversationSidebar
            openDialog={openDialog}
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
            focusRequest={listFocusRequest}
          />
        </FaultBoundary>
        <FaultBoundary
          resetKey={c.selected}
          fallback={(retry) => <ViewFault className="message-panel-fault" text="会话内容显示失败" onRetry={retry} />}
        >
          <MessagePanel
            auth={auth}
            openDialog={openDialog}
            groupInfoOpen={c.dialogs.openedIn.groupInfo !== undefined}
            profile={c.profile}
            selected={c.selected}
            setSelected={c.setSelected}
            messages={c.messages}
            visibleMessages={c.visibleMessages}
            messageBeforeVisible={c.messageBeforeVisible}
            attachmentDrafts={c.attachmentDrafts}
            transfers={c.transfers}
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
            sendVoice={c.sendVoice}
            callActionLabel={c.callActionLabel}
            handleCallAction={c.handleCallAction}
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
        </FaultBoundary>
      </div>
      {c.dialogs.shown.map((name) => (
        <DialogFaultBoundary key={name} onClose={c.dialogs.close[name]}>
          <DialogSlot
            view={dialogs[name]}
            context={{
              controller: c,
              shell: props,
              close: c.dialogs.close[name],
              lock,
              focusConversationList,
            }}
          />
        </DialogFaultBoundary>
      ))}
      {c.callNotice !== "" ? <NoticeDialog message={c.callNotice} onClose={() => c.setCallNotice("")} /> : null}
      {keySaveNotice !== null ? <NoticeDialog message={keySaveNotice} onClose={dismissKeySaveNotice} /> : null}
    </>
  );
}
