// The composer's voice controls as a user drives them, for the specs that record with the
// engine's fake microphone.
import assert from "node:assert/strict";
import { AppSession, sleep, waitFor } from "./harness.ts";

/** Clicks the composer button whose text or accessible label is `text`; answers whether there was one. */
export const clickComposerButton = (app: AppSession, text: string) =>
  app.exec<boolean>(
    "const b = [...document.querySelectorAll('.composer button')].find(e => e.textContent.trim() === arguments[0] || e.getAttribute('aria-label') === arguments[0]); if (b) b.click(); return !!b;",
    text,
  );

/** Switches the composer to voice input, which starts a recording with a mouse, and waits for its clock. */
export async function startRecording(app: AppSession): Promise<void> {
  assert.ok(await clickComposerButton(app, "发送语音"), "no voice button");
  await waitFor("recording", () => app.exec<boolean>("return !!document.querySelector('.voice-clock')"), 15000);
}

/**
 * Records about 2 s in the open composer with the fake microphone and sends it from the preview.
 * Answers the most the recording can have lasted: from the click that started it to the answer of
 * the click that stopped it (on a loaded machine, well past the 2 s it was held).
 */
export async function recordAndSend(app: AppSession): Promise<number> {
  const clicked = Date.now();
  await startRecording(app);
  await sleep(2_100);
  assert.ok(await clickComposerButton(app, "停止"));
  const longest = Date.now() - clicked;
  await waitFor(
    "the preview",
    () => app.exec<boolean>("return !!document.querySelector('audio[aria-label=\"试听语音\"]')"),
    30000,
  );
  assert.ok(await clickComposerButton(app, "发送"));
  await waitFor(
    "the session closed",
    () => app.exec<boolean>("return !document.querySelector('.voice-session')"),
    30000,
  );
  assert.ok(await clickComposerButton(app, "切换键盘输入"));
  return longest;
}
