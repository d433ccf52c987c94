import { UsersRound } from "lucide-react";

/** The built-in group pictures, /group-avatars/<n>.jpg. */
const groupAvatarIds: readonly number[] = [1, 2, 3, 4, 5, 6, 7, 8, 9];

/** A known group picture id, or 1 for anything else (absent, 0, 10, fractions). */
function groupAvatarIdOf(avatarId: number | null | undefined): number {
  return typeof avatarId === "number" && groupAvatarIds.includes(avatarId) ? avatarId : 1;
}

export function randomGroupAvatarId(random: () => number = Math.random): number {
  const index = Math.min(groupAvatarIds.length - 1, Math.floor(random() * groupAvatarIds.length));
  return groupAvatarIds[index];
}

export function nextGroupAvatarId(avatarId: number): number {
  const index = groupAvatarIds.indexOf(avatarId);
  if (index < 0) return 1;
  return groupAvatarIds[(index + 1) % groupAvatarIds.length];
}

export function GroupIcon({ size = 18 }: { size?: number }) {
  return (
    <span className="group-icon" aria-hidden="true" style={{ width: size, height: size }}>
      <UsersRound size={size} />
    </span>
  );
}

export interface GroupAvatarProps {
  avatarId?: number | null;
  alt?: string;
  className?: string;
}

export function GroupAvatar({ avatarId, alt = "群组头像", className = "" }: GroupAvatarProps) {
  return (
    <span className={className ? `group-avatar ${className}` : "group-avatar"}>
      <img src={`/group-avatars/${groupAvatarIdOf(avatarId)}.jpg`} alt={alt} draggable={false} />
    </span>
  );
}

/** The source of a built-in user picture. */
export function userAvatarSrc(avatarId: number | null | undefined): string {
  const n =
    typeof avatarId === "number" && Number.isInteger(avatarId) && avatarId >= 1 && avatarId <= 31 ? avatarId : 1;
  return `/user-avatars/${n}.jpg`;
}
