// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { reactRoot } from "../reactRoot.testkit";
import { Button, Chip, DialogBusyContext, Field, SearchInput, TextArea, TextInput } from "./index";

const mounted = reactRoot();
const q = <T extends Element = HTMLElement>(selector: string) => mounted.host.querySelector<T>(selector);

describe("Field", () => {
  it.each([
    ["an error wins over the hint", "号码错误", "3 到 11 位数字", { text: "号码错误", error: true }],
    ["a hint alone", undefined, "3 到 11 位数字", { text: "3 到 11 位数字", error: false }],
    ["neither", undefined, undefined, null],
  ])("%s", (_n, error, hint, line) => {
    act(() =>
      mounted.root.render(
        <Field label="号码" error={error} hint={hint}>
          <TextInput />
        </Field>,
      ),
    );
    const input = q<HTMLInputElement>("input")!;
    const small = q("small");
    expect(q<HTMLLabelElement>("label")!.htmlFor).toBe(input.id);
    if (!line) {
      expect(small).toBeNull();
      expect(input.hasAttribute("aria-describedby")).toBe(false);
      expect(input.getAttribute("aria-invalid")).not.toBe("true");
      return;
    }
    expect(small!.textContent).toBe(line.text);
    expect(input.getAttribute("aria-describedby")).toBe(small!.id);
    expect(small!.classList.contains("ui-error")).toBe(line.error);
    expect(small!.getAttribute("role")).toBe(line.error ? "alert" : null);
    expect(input.getAttribute("aria-invalid") === "true").toBe(line.error);
  });
});

describe("SearchInput", () => {
  it("shows the clear button only with text; it empties the text and is disabled with the input", () => {
    const change = vi.fn();
    const render = (value: string, disabled = false) =>
      act(() =>
        mounted.root.render(<SearchInput value={value} onValueChange={change} disabled={disabled} aria-label="搜索" />),
      );
    render("");
    expect(q('[aria-label="清除搜索"]')).toBeNull();
    render("言舟");
    act(() => q<HTMLButtonElement>('[aria-label="清除搜索"]')!.click());
    expect(change).toHaveBeenCalledWith("");
    render("言舟", true);
    expect(q<HTMLButtonElement>('[aria-label="清除搜索"]')!.disabled).toBe(true);
    expect(q<HTMLInputElement>("input")!.disabled).toBe(true);
  });
});

describe("a busy dialog", () => {
  it("disables the kit's buttons and fields even when they are not disabled themselves", () => {
    act(() =>
      mounted.root.render(
        <DialogBusyContext.Provider value>
          <Button disabled={false}>确定</Button>
          <TextInput />
          <TextArea />
        </DialogBusyContext.Provider>,
      ),
    );
    expect(q<HTMLButtonElement>("button")!.disabled).toBe(true);
    expect(q<HTMLInputElement>("input")!.disabled).toBe(true);
    expect(q<HTMLTextAreaElement>("textarea")!.disabled).toBe(true);
  });
});

describe("Chip", () => {
  it("without onRemove is plain text: not focusable, no remove mark", () => {
    act(() => mounted.root.render(<Chip label="苏言" />));
    const chip = q(".ui-selection-chip")!;
    expect(chip.tagName).toBe("SPAN");
    expect(chip.title).toBe("苏言");
    expect(chip.tabIndex).toBe(-1);
    expect(chip.querySelector("svg")).toBeNull();
  });

  it("with onRemove is a labelled button that removes", () => {
    const remove = vi.fn();
    act(() => mounted.root.render(<Chip label="苏言" onRemove={remove} />));
    const chip = q<HTMLButtonElement>("button.ui-selection-chip")!;
    expect(chip.getAttribute("aria-label")).toBe("移除 苏言");
    act(() => chip.click());
    expect(remove).toHaveBeenCalledOnce();
  });
});
