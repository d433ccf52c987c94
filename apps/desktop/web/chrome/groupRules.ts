// Shared rules of the group dialogs: the search filter, the orders and the member limit.

/** A group holds at most this many members, its owner included. */
export const MAX_GROUP_MEMBERS = 5000;

export interface Person {
  id: string;
  displayName: string;
  accountNumber: string;
  avatarId: number;
  online?: boolean;
}

const collator = new Intl.Collator("zh-CN");

/** The entries whose name (ignoring case) or account number contains the trimmed query. */
export function filterPeople<T extends Person>(people: readonly T[], query: string): T[] {
  const q = query.trim().toLocaleLowerCase();
  if (q === "") return [...people];
  return people.filter(
    (p) => (p.displayName ?? "").toLocaleLowerCase().includes(q) || (p.accountNumber ?? "").includes(q),
  );
}

/** Online first, then by name in Chinese collation. */
export function byPresenceThenName<T extends Person>(people: readonly T[]): T[] {
  return [...people].sort(
    (a, b) => Number(b.online === true) - Number(a.online === true) || collator.compare(a.displayName, b.displayName),
  );
}

/** The order of member rows: the owner online 0, another member online 1, the owner offline 2, another offline 3. */
function memberRank(member: Person & { role?: string }): number {
  const owner = member.role === "OWNER";
  if (member.online === true) return owner ? 0 : 1;
  return owner ? 2 : 3;
}

export function sortMembers<T extends Person & { role?: string }>(members: readonly T[]): T[] {
  return [...members].sort((a, b) => memberRank(a) - memberRank(b) || collator.compare(a.displayName, b.displayName));
}

/**
 * Toggles an id in a selection in the order chosen; a new id is taken only while the chosen ones plus
 * `alreadyIn` (the creator, or the current members) stay below the member limit.
 */
export function toggleChosen(chosen: readonly string[], id: string, alreadyIn: number): string[] {
  if (chosen.includes(id)) return chosen.filter((x) => x !== id);
  if (chosen.length + alreadyIn >= MAX_GROUP_MEMBERS) return [...chosen];
  return [...chosen, id];
}

/** A contact as the group dialogs keep it. */
export function personOf(raw: unknown): Person | null {
  const r = (raw ?? {}) as Partial<Person>;
  if (typeof r.id !== "string" || r.id === "") return null;
  return {
    id: r.id,
    displayName: typeof r.displayName === "string" ? r.displayName : "",
    accountNumber: typeof r.accountNumber === "string" ? r.accountNumber : "",
    avatarId: typeof r.avatarId === "number" ? r.avatarId : 1,
    online: r.online === true,
  };
}
