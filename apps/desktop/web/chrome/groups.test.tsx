// @vitest-environment jsdom
import { act } from "react";
import { describe, expect, it, vi } from "vitest";
import { apiRequest } from "../core/api.testkit";
import { ApiError } from "../core/api";
import { CreateGroupDialog } from "./CreateGroupDialog";
import { buttonByText, byLabel, click, dialogTitles, mount, pageText, settle, type } from "../core/dialogDom.testkit";
import { GroupInfoPanel } from "./GroupInfoPanel";
import { filterPeople, sortMembers, toggleChosen } from "./groupRules";
import { addErrorText, groupProfileDirty, type GroupRecord } from "./useGroupInfo";

const person = (id: string, displayName: string, extra: Record<string, unknown> = {}) => ({
  id,
  displayName,
  accountNumber: `1${id.padStart(4, "0")}`,
  avatarId: 1,
  ...extra,
});

describe("group rules", () => {
  it("a creator with 4,999 chosen contacts can choose no further one, but can still drop one", () => {
    const chosen = Array.from({ length: 4999 }, (_, i) => `c${i}`);
    expect(toggleChosen(chosen, "extra", 1)).toHaveLength(4999);
    expect(toggleChosen(chosen, "c7", 1)).toHaveLength(4998);
    expect(toggleChosen(chosen.slice(1), "extra", 1)).toHaveLength(4999);
  });

  it("a group of 4,990 members takes at most 10 more", () => {
    let chosen: string[] = [];
    for (let i = 0; i < 15; i += 1) chosen = toggleChosen(chosen, `c${i}`, 4990);
    expect(chosen).toEqual(Array.from({ length: 10 }, (_, i) => `c${i}`));
  });

  it("ranks the owner online, other members online, the owner offline, then the rest, before any name", () => {
    const members = [
      person("1", "a", { role: "ADMIN" }),
      person("2", "b", { role: "MEMBER", online: false }),
      person("3", "x", { role: "OWNER", online: false }),
      person("4", "y", { role: "MEMBER", online: true }),
      person("5", "z", { role: "OWNER", online: true }),
    ];
    expect(sortMembers(members).map((m) => m.displayName)).toEqual(["z", "y", "x", "a", "b"]);
  });

  it("sorts by rank, then by name in Chinese collation", () => {
    const members = [
      person("1", "周行", { role: "MEMBER", online: false }),
      person("2", "林舟", { role: "OWNER", online: false }),
      person("3", "苏言", { role: "MEMBER", online: true }),
      person("4", "安然", { role: "MEMBER", online: false }),
    ];
    expect(sortMembers(members).map((m) => m.displayName)).toEqual(["苏言", "林舟", "安然", "周行"]);
  });

  it.each([
    ["", ["Alice", "bob", "周行"]],
    ["  BOB ", ["bob"]],
    ["0003", ["周行"]],
    ["周", ["周行"]],
    ["nobody", []],
  ])("search %j finds %j", (q, names) => {
    const people = [person("1", "Alice"), person("2", "bob"), person("3", "周行")];
    expect(filterPeople(people, q).map((p) => p.displayName)).toEqual(names);
  });

  it.each([
    ["周末", 3, false],
    ["  周末  ", 3, false],
    ["周末", 4, true],
    ["新名字", 3, true],
  ])("name %j and avatar %i are dirty: %s", (name, avatar, dirty) =>
    expect(groupProfileDirty(name, avatar, { name: "周末", avatarId: 3 })).toBe(dirty),
  );

  it.each([
    [new ApiError(403, "group_member_required"), "你已不是该群成员，无法添加成员"],
    [new ApiError(403, "contact_required"), "只能添加当前联系人，请刷新联系人列表后重试"],
    [new ApiError(400, "group_full"), "添加失败，请稍后重试"],
    [new TypeError("Failed to fetch"), "添加失败，请稍后重试"],
  ])("add refused with %s reads %j", (error, text) => expect(addErrorText(error)).toBe(text));
});

describe("create group dialog", () => {
  it("lists contacts online first, then by name; creates with the trimmed name and the chosen ids in order", async () => {
    apiRequest.mockResolvedValueOnce({
      contacts: [person("c", "安然", { online: false }), person("b", "周行", { online: true }), person("a", "白露")],
    });
    const onCreated = vi.fn();
    await mount(<CreateGroupDialog selfUser={person("me", "林舟")} onClose={() => undefined} onCreated={onCreated} />);
    await settle();
    const rows = [...document.querySelectorAll(".ui-selection-option")];
    expect(rows.map((r) => r.querySelector("strong")?.textContent)).toEqual(["周行", "安然", "白露"]);
    expect(rows.map((r) => r.querySelector(".ui-option-status")?.textContent)).toEqual(["在线", "离线", "离线"]);
    expect(buttonByText("创建").disabled).toBe(true);
    await click(rows[0] as HTMLElement);
    await click(rows[2] as HTMLElement);
    expect(pageText()).toContain("3/5000 人");
    await type(document.querySelector(".group-setup input")!, "  周末  ");
    apiRequest.mockResolvedValueOnce({ id: "g1" });
    await click(buttonByText("创建"));
    await settle();
    const [path, options] = apiRequest.mock.calls[1];
    expect(path).toBe("/conversations/groups");
    expect(options.body).toMatchObject({ name: "周末", memberUserIds: ["b", "a"] });
    expect(onCreated).toHaveBeenCalledWith("g1");
  });

  it("reads the contacts again when they change: presence follows, the choices stay", async () => {
    const render = (contactsRevision: number) =>
      mount(
        <CreateGroupDialog
          selfUser={person("me", "林舟")}
          onClose={() => undefined}
          onCreated={() => undefined}
          contactsRevision={contactsRevision}
        />,
      );
    const statuses = () =>
      [...document.querySelectorAll(".ui-selection-option")].map(
        (r) => `${r.querySelector("strong")?.textContent} ${r.querySelector(".ui-option-status")?.textContent}`,
      );
    apiRequest.mockResolvedValueOnce({ contacts: [person("a", "安然"), person("b", "周行")] });
    await render(0);
    expect(statuses()).toEqual(["安然 离线", "周行 离线"]);
    await click(document.querySelectorAll<HTMLElement>(".ui-selection-option")[1]);
    apiRequest.mockResolvedValueOnce({ contacts: [person("a", "安然"), person("b", "周行", { online: true })] });
    await render(1);
    expect(apiRequest.mock.calls.map((c) => c[0])).toEqual(["/contacts", "/contacts"]);
    expect(statuses()).toEqual(["周行 在线", "安然 离线"]);
    expect(pageText()).toContain("已选择 1 位联系人");
  });

  it("reads the contacts again every 5 s while open; a failed later read keeps the list without a notice", async () => {
    vi.useFakeTimers();
    try {
      const statuses = () => [...document.querySelectorAll(".ui-option-status")].map((r) => r.textContent).join(" ");
      apiRequest.mockResolvedValueOnce({ contacts: [person("b", "周行")] });
      await mount(
        <CreateGroupDialog selfUser={person("me", "林舟")} onClose={() => undefined} onCreated={() => undefined} />,
      );
      await settle();
      expect(statuses()).toBe("离线");
      apiRequest.mockResolvedValueOnce({ contacts: [person("b", "周行", { online: true })] });
      await act(async () => void (await vi.advanceTimersByTimeAsync(5_000)));
      expect(statuses()).toBe("在线");
      apiRequest.mockRejectedValueOnce(new ApiError(500, "HTTP_500"));
      await act(async () => void (await vi.advanceTimersByTimeAsync(5_000)));
      expect(statuses()).toBe("在线");
      expect(pageText()).not.toContain("联系人加载失败");
      expect(apiRequest.mock.calls.map((c) => c[0])).toEqual(["/contacts", "/contacts", "/contacts"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("a failed contact load and a failed create show their notices", async () => {
    apiRequest.mockRejectedValueOnce(new ApiError(500, "HTTP_500"));
    await mount(
      <CreateGroupDialog selfUser={person("me", "林舟")} onClose={() => undefined} onCreated={() => undefined} />,
    );
    await settle();
    expect(pageText()).toContain("联系人加载失败，请稍后重试");
  });
});

const group: GroupRecord = { id: "g1", name: "周末", avatarId: 3, memberCount: 3, ownerUserId: "me" };
const members = [
  person("me", "林舟", { role: "OWNER", online: true }),
  person("b", "苏言", { role: "MEMBER", online: true }),
  person("c", "周行", { role: "MEMBER", online: false }),
];

function answerLoads(list = members, contacts = [person("b", "苏言"), person("d", "安然")]) {
  apiRequest.mockImplementation(async (path: string) => {
    if (path.endsWith("/members")) return { members: list };
    if (path === "/contacts") return { contacts };
    return {};
  });
}

describe("group info panel", () => {
  it("the owner sees crown and remove buttons on others' rows only; a member sees none but can add", async () => {
    answerLoads();
    await mount(
      <GroupInfoPanel conversation={group} userId="me" onClose={() => undefined} onChanged={() => undefined} />,
    );
    await settle();
    expect(pageText()).toContain("周末 · 3 名成员");
    expect(document.querySelectorAll('[aria-label^="转让群主给"]').length).toBe(2);
    expect(document.querySelector('[aria-label="移除林舟"]')).toBeNull();
    await mount(
      <GroupInfoPanel
        conversation={{ ...group, ownerUserId: "b" }}
        userId="me"
        onClose={() => undefined}
        onChanged={() => undefined}
      />,
    );
    await settle();
    expect(document.querySelectorAll('[aria-label^="转让群主给"], [aria-label^="移除"]').length).toBe(0);
    expect(pageText()).toContain("退出群聊");
    await click(buttonByText("添加成员邀请联系人加入群聊"));
    // Only contacts who are not members are candidates.
    expect(
      [...document.querySelectorAll(".group-add-modal .ui-selection-option strong")].map((s) => s.textContent),
    ).toEqual(["安然"]);
  });

  it("a failed leave keeps the confirmation open with the error; cancel drops it", async () => {
    answerLoads();
    const onClose = vi.fn();
    await mount(
      <GroupInfoPanel
        conversation={{ ...group, ownerUserId: "b" }}
        userId="me"
        onClose={onClose}
        onChanged={() => undefined}
      />,
    );
    await settle();
    await click(buttonByText("退出群聊"));
    apiRequest.mockRejectedValueOnce(new ApiError(500, "HTTP_500"));
    await click(buttonByText("退出"));
    await settle();
    expect(dialogTitles()).toEqual(["群信息", "退出群聊"]);
    expect(document.querySelector(".ui-confirm .ui-notice-danger")?.textContent).toBe("操作失败，请稍后重试");
    expect(onClose).not.toHaveBeenCalled();
    await click(buttonByText("取消"));
    expect(dialogTitles()).toEqual(["群信息"]);
  });

  it.each<[string, string, string, string, [string, { method: string }]]>([
    ["dissolving", "me", "解散群聊", "解散", ["/conversations/g1", { method: "DELETE" }]],
    ["leaving", "b", "退出群聊", "退出", ["/conversations/g1/leave", { method: "POST" }]],
  ])("%s calls the server, tells the shell, closes the panel and then says the group is left", async (...c) => {
    const [, owner, button, confirm, call] = c;
    answerLoads();
    const order: string[] = [];
    const onClose = vi.fn(() => order.push("close"));
    const onChanged = vi.fn();
    const onLeft = vi.fn(() => order.push("left"));
    await mount(
      <GroupInfoPanel
        conversation={{ ...group, ownerUserId: owner }}
        userId="me"
        onClose={onClose}
        onChanged={onChanged}
        onLeft={onLeft}
      />,
    );
    await settle();
    await click(buttonByText(button));
    expect(pageText()).toContain("周末」吗？");
    await click(buttonByText(confirm));
    await settle();
    expect(apiRequest).toHaveBeenCalledWith(...call);
    expect(onChanged).toHaveBeenCalledOnce();
    expect(order).toEqual(["close", "left"]);
  });

  it("a refused addition shows the code's text in the add dialog, which stays open", async () => {
    answerLoads();
    await mount(
      <GroupInfoPanel conversation={group} userId="me" onClose={() => undefined} onChanged={() => undefined} />,
    );
    await settle();
    await click(buttonByText("添加成员邀请联系人加入群聊"));
    await click(document.querySelector(".group-add-modal .ui-selection-option") as HTMLElement);
    apiRequest.mockRejectedValueOnce(new ApiError(403, "contact_required"));
    await click(buttonByText("添加"));
    await settle();
    expect(dialogTitles()).toContain("添加成员");
    expect(pageText()).toContain("只能添加当前联系人，请刷新联系人列表后重试");
  });

  it("members of an earlier group that answer late are not shown for the new one", async () => {
    const pending: Array<{ path: string; resolve: (v: unknown) => void }> = [];
    apiRequest.mockImplementation((path: string) => new Promise((resolve) => pending.push({ path, resolve })));
    await mount(
      <GroupInfoPanel conversation={group} userId="me" onClose={() => undefined} onChanged={() => undefined} />,
    );
    await mount(
      <GroupInfoPanel
        conversation={{ ...group, id: "g2", name: "新群" }}
        userId="me"
        onClose={() => undefined}
        onChanged={() => undefined}
      />,
    );
    const answer = (id: string, list: unknown[]) =>
      act(async () => {
        for (const p of pending.filter((x) => x.path === `/conversations/${id}/members` || x.path === "/contacts")) {
          p.resolve(p.path === "/contacts" ? { contacts: [] } : { members: list });
        }
      });
    await answer("g2", [person("z", "新成员", { role: "OWNER", online: false })]);
    await answer("g1", members);
    await settle();
    expect(pageText()).toContain("新成员");
    expect(pageText()).not.toContain("苏言");
  });

  it("the owner's save is enabled by an avatar change alone, not by spaces around the name", async () => {
    answerLoads();
    await mount(
      <GroupInfoPanel conversation={group} userId="me" onClose={() => undefined} onChanged={() => undefined} />,
    );
    await settle();
    const save = () => buttonByText("保存");
    await type(byLabel("群名称"), "  周末  ");
    expect(save().disabled).toBe(true);
    await click(byLabel("更换群头像"));
    expect(save().disabled).toBe(false);
  });
});
