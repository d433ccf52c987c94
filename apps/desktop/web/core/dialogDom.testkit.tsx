// A rendered desktop frame for dialog tests under jsdom: mounting, clicking, typing and finding
// controls by their accessible label or text. Whatever a test mounted is unmounted after it.
import { act, type ReactNode } from "react";
import { afterEach } from "vitest";
import { createTestRoot, settle, type TestRoot } from "./reactRoot.testkit";

export { settle };

let mounted: TestRoot | null = null;

/** Renders into a fresh desktop frame (dialogs portal into it); flushes the dialog show batch. */
export async function mount(node: ReactNode): Promise<void> {
  if (!mounted) {
    // jsdom has no layout: treat every element as rendered.
    HTMLElement.prototype.getClientRects = function () {
      return [{}] as unknown as DOMRectList;
    };
    mounted = createTestRoot();
  }
  const { root } = mounted;
  await act(async () => root.render(<div className="desktop-app-frame">{node}</div>));
  await settle();
}

export async function unmount(): Promise<void> {
  mounted?.unmount();
  mounted = null;
  await settle();
}

afterEach(unmount);

export function byLabel(label: string): HTMLElement {
  const el = document.querySelector<HTMLElement>(`[aria-label="${label}"]`);
  if (!el) throw new Error(`no element labelled ${label}`);
  return el;
}

export function maybeByLabel(label: string): HTMLElement | null {
  return document.querySelector<HTMLElement>(`[aria-label="${label}"]`);
}

export function buttonByText(text: string): HTMLButtonElement {
  const el = [...document.querySelectorAll<HTMLButtonElement>("button")].find((b) => b.textContent?.trim() === text);
  if (!el) throw new Error(`no button "${text}"`);
  return el;
}

export const click = (el: HTMLElement) => act(async () => el.click());

/** Sets an input's value the way typing does, so React sees the change. */
export async function type(el: HTMLElement, value: string): Promise<void> {
  const input = el as HTMLInputElement;
  const setter = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(input, value);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export const pageText = () => document.body.textContent ?? "";

export function dialogTitles(): string[] {
  return [...document.querySelectorAll("dialog.ui-modal h2")].map((h) => h.textContent ?? "");
}
