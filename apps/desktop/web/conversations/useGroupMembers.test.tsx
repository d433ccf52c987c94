// @vitest-environment jsdom
import { act } from "react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { apiRequest } from "../core/api.testkit";
import { mount } from "../core/dialogDom.testkit";
import type { Conversation } from "../core/records";
import { conv } from "../core/fixtures.testkit";
import { membersRefreshMs, useGroupMembers } from "./useGroupMembers";

const team = (over: Partial<Conversation> = {}) =>
  conv("g1", {
    kind: "GROUP",
    otherUser: undefined,
    group: { name: "Team", avatarId: 1, memberCount: 2, ownerUserId: "me" },
    ...over,
  });

function Members({ conversation }: { conversation: Conversation }) {
  const members = useGroupMembers(conversation, true, false);
  return <p>{members ? [...members.keys()].join(",") : "none"}</p>;
}

const memberRequests = () => apiRequest.mock.calls.filter(([path]) => String(path).endsWith("/members")).length;

describe("group members refresh", () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "Date"] });
    apiRequest.mockResolvedValue({
      members: [{ id: "ann", displayName: "Ann", accountNumber: "10002", avatarId: 2, online: true, role: "MEMBER" }],
    });
  });
  afterEach(() => vi.useRealTimers());

  it("asks once for a burst of replaced records, then once more when the refresh time has passed", async () => {
    await mount(<Members conversation={team()} />);
    expect(memberRequests()).toBe(1);
    expect(document.body.textContent).toBe("ann");
    // Every live message replaces the record.
    for (let seq = 1; seq <= 30; seq++) await mount(<Members conversation={team({ nextSeq: String(seq) })} />);
    expect(memberRequests()).toBe(1);
    await act(async () => vi.advanceTimersByTime(membersRefreshMs));
    expect(memberRequests()).toBe(2);
    // Nothing changed since: no request however long it stays open.
    await act(async () => vi.advanceTimersByTime(10 * membersRefreshMs));
    expect(memberRequests()).toBe(2);
    // A record replaced long after the last request asks at once.
    await mount(<Members conversation={team({ nextSeq: "31" })} />);
    expect(memberRequests()).toBe(3);
  });

  it("asks at once for another conversation and on window focus", async () => {
    await mount(<Members conversation={team()} />);
    await mount(<Members conversation={team({ id: "g2" })} />);
    expect(apiRequest.mock.calls.map(([path]) => path)).toEqual([
      "/conversations/g1/members",
      "/conversations/g2/members",
    ]);
    await act(async () => void window.dispatchEvent(new Event("focus")));
    expect(memberRequests()).toBe(3);
  });
});
