// @vitest-environment jsdom
import { act, useContext, useState, type ReactNode } from "react";
import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { reactRoot } from "../reactRoot.testkit";
import {
  Button,
  ConfirmDialog,
  Modal,
  ModalBody,
  ModalDepthContext,
  ModalFooter,
  shownDialogs,
  TextInput,
} from "./index";

beforeAll(() => {
  // jsdom has no layout: treat every element outside a hidden subtree as rendered.
  HTMLElement.prototype.getClientRects = function (this: HTMLElement) {
    return (this.closest("[hidden]") ? [] : [{}]) as unknown as DOMRectList;
  };
});

const mounted = reactRoot();

function Frame({ children }: { children: ReactNode }) {
  return (
    <div className="desktop-app-frame">
      <header className="desktop-titlebar">
        <button type="button">最小化</button>
      </header>
      <main className="page">
        <button type="button" id="opener">
          打开
        </button>
        {children}
      </main>
    </div>
  );
}

async function render(node: ReactNode) {
  await act(async () => mounted.root.render(<Frame>{node}</Frame>));
  await act(async () => {}); // the show batch flushes in a microtask
}

const press = (key: string, init: KeyboardEventInit = {}) =>
  act(() => {
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...init }),
    );
  });

beforeEach(() => {
  document.body.style.overflow = "scroll";
});

describe("modal stack", () => {
  it("nested dialogs stack parent first; Escape closes only the top; focus returns to its opener", async () => {
    const closeOuter = vi.fn();
    function Nested() {
      const [inner, setInner] = useState(false);
      return (
        <Modal title="设置" onClose={closeOuter}>
          <ModalBody>
            <button type="button" id="row" onClick={() => setInner(true)}>
              锁定
            </button>
          </ModalBody>
          <Modal open={inner} title="锁定设置" onClose={() => setInner(false)}>
            <ModalBody>
              <TextInput id="pin" />
            </ModalBody>
          </Modal>
        </Modal>
      );
    }
    await render(<Nested />);
    const row = document.getElementById("row")!;
    act(() => row.focus());
    await act(async () => row.click());
    await act(async () => {});
    const [outer, inner] = shownDialogs();
    expect(shownDialogs()).toHaveLength(2);
    expect(outer.textContent).toContain("设置");
    expect(inner.querySelector("h2")!.textContent).toBe("锁定设置");
    expect(document.activeElement?.id).toBe("pin");
    const outerLayer = outer.closest(".desktop-modal-layer") as HTMLElement;
    const innerLayer = inner.closest(".desktop-modal-layer") as HTMLElement;
    expect(outerLayer.hasAttribute("inert")).toBe(true);
    expect(innerLayer.hasAttribute("inert")).toBe(false);
    expect(document.querySelector(".page")!.hasAttribute("inert")).toBe(true);
    expect(document.querySelector(".desktop-titlebar")!.hasAttribute("inert")).toBe(false);
    expect(document.body.style.overflow).toBe("hidden");

    press("Escape");
    await act(async () => {});
    expect(shownDialogs()).toHaveLength(1);
    expect(closeOuter).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(row);
    expect(outerLayer.hasAttribute("inert")).toBe(false);

    press("Escape");
    expect(closeOuter).toHaveBeenCalledTimes(1);
  });

  it("a parent and its nested dialog mounted open in one update end on the stack parent first", async () => {
    await render(
      <Modal title="外层">
        <Modal title="内层">
          <ModalBody />
        </Modal>
      </Modal>,
    );
    expect(shownDialogs().map((d) => d.querySelector("h2")!.textContent)).toEqual(["外层", "内层"]);
  });

  it("a dialog's depth is 0 outside any dialog and counts up with each nesting", async () => {
    const Depth = ({ id }: { id: string }) => <output id={id}>{useContext(ModalDepthContext)}</output>;
    await render(
      <>
        <Depth id="outside" />
        <Modal title="外层">
          <Depth id="outer" />
          <Modal title="内层">
            <Depth id="inner" />
          </Modal>
        </Modal>
      </>,
    );
    const depth = (id: string) => document.getElementById(id)!.textContent;
    expect([depth("outside"), depth("outer"), depth("inner")]).toEqual(["0", "1", "2"]);
  });

  it("closing restores inert marks and the body's overflow", async () => {
    await render(<Modal title="甲" />);
    expect(document.body.style.overflow).toBe("hidden");
    await render(<Modal open={false} title="甲" />);
    expect(shownDialogs()).toHaveLength(0);
    expect(document.body.style.overflow).toBe("scroll");
    expect(document.querySelector(".page")!.hasAttribute("inert")).toBe(false);
  });
});

describe("keyboard and busy", () => {
  it("a busy dialog swallows Escape and disables its controls", async () => {
    const onClose = vi.fn();
    await render(
      <Modal title="忙" busy onClose={onClose}>
        <ModalFooter>
          <Button id="ok">确定</Button>
        </ModalFooter>
      </Modal>,
    );
    const outside = vi.fn();
    document.body.addEventListener("keydown", outside);
    press("Escape");
    expect(onClose).not.toHaveBeenCalled();
    expect(outside).not.toHaveBeenCalled();
    expect((document.getElementById("ok") as HTMLButtonElement).disabled).toBe(true);
    expect(shownDialogs()[0].querySelector<HTMLButtonElement>('[aria-label="关闭忙"]')!.disabled).toBe(true);
    document.body.removeEventListener("keydown", outside);
  });

  it("Tab wraps inside the top dialog; a dialog without controls keeps the focus on itself", async () => {
    await render(
      <Modal title="表单" showClose={false}>
        <ModalBody>
          <TextInput id="a" />
          <Button id="b">乙</Button>
        </ModalBody>
      </Modal>,
    );
    expect(document.activeElement?.id).toBe("a");
    act(() => document.getElementById("b")!.focus());
    press("Tab");
    expect(document.activeElement?.id).toBe("a");
    press("Tab", { shiftKey: true });
    expect(document.activeElement?.id).toBe("b");

    await render(<Modal key="empty" title="空" showClose={false} />);
    const dialog = shownDialogs()[0];
    expect(document.activeElement).toBe(dialog);
    press("Tab");
    expect(document.activeElement).toBe(dialog);
  });

  it.each([
    ["danger without cancel ignores Escape", "danger", false, 0, 0],
    ["info without cancel confirms on Escape", "info", false, 1, 0],
    ["a cancel action takes Escape", "danger", true, 0, 1],
  ] as const)("ConfirmDialog: %s", async (_name, tone, withCancel, confirms, cancels) => {
    const onConfirm = vi.fn();
    const onCancel = vi.fn();
    await render(
      <ConfirmDialog
        title="确认"
        tone={tone}
        cancelText="取消"
        onConfirm={onConfirm}
        onCancel={withCancel ? onCancel : undefined}
      />,
    );
    if (withCancel) expect(document.activeElement?.textContent).toBe("取消");
    press("Escape");
    expect(onConfirm).toHaveBeenCalledTimes(confirms);
    expect(onCancel).toHaveBeenCalledTimes(cancels);
  });

  it("closes on a backdrop click only when asked to", async () => {
    const onClose = vi.fn();
    await render(
      <Modal title="预览" closeOnBackdrop onClose={onClose}>
        <ModalBody>
          <span id="inside">x</span>
        </ModalBody>
      </Modal>,
    );
    act(() => document.getElementById("inside")!.click());
    expect(onClose).not.toHaveBeenCalled();
    act(() => (document.querySelector(".desktop-modal-layer") as HTMLElement).click());
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
