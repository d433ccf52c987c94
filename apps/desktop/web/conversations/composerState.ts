/** Whether the send button is enabled. */
export function canSubmit(state: {
  online: boolean;
  sending: boolean;
  pasting: boolean;
  checking: number;
  text: string;
  attachments: number;
}): boolean {
  return (
    state.online &&
    !state.sending &&
    !state.pasting &&
    state.checking <= 0 &&
    (state.text.trim() !== "" || state.attachments > 0)
  );
}
