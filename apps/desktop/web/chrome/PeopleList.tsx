import type { ReactNode } from "react";
import { Chip, EmptyState, SearchInput, SelectionOption } from "../core/ui";
import { userAvatarSrc } from "./GroupAvatar";
import type { Person } from "./groupRules";

export interface PeopleListProps<T extends Person> {
  query: string;
  onQueryChange: (query: string) => void;
  /** The accessible name of the search field. */
  searchLabel: string;
  /** The people that match the query, in the order shown. */
  people: readonly T[];
  row: (person: T) => ReactNode;
  emptyTitle: string;
  emptyDescription: string;
  className: string;
}

/** A search by name or number over a list of people, with a note in place of the list when nobody matches. */
export function PeopleList<T extends Person>(props: PeopleListProps<T>) {
  return (
    <>
      <SearchInput
        value={props.query}
        onValueChange={props.onQueryChange}
        placeholder="搜索姓名或号码"
        aria-label={props.searchLabel}
      />
      <div className={props.className}>
        {props.people.length === 0 ? (
          <EmptyState title={props.emptyTitle} description={props.emptyDescription} />
        ) : (
          props.people.map(props.row)
        )}
      </div>
    </>
  );
}

export interface PersonOptionProps {
  person: Person;
  selected: boolean;
  onToggle: () => void;
  status?: string;
}

/** One person to pick for a group: picture, name and number, pressed while chosen. */
export function PersonOption({ person, selected, onToggle, status }: PersonOptionProps) {
  return (
    <SelectionOption
      title={person.displayName}
      description={`#${person.accountNumber}`}
      leading={<img className="group-option-avatar" src={userAvatarSrc(person.avatarId)} alt="" draggable={false} />}
      selected={selected}
      status={status}
      onClick={onToggle}
    />
  );
}

/** A chosen person among the chips of a selection; removable when `onRemove` is given. */
export function PersonChip({
  person,
  onRemove,
}: {
  person: Pick<Person, "displayName" | "avatarId">;
  onRemove?: () => void;
}) {
  return (
    <Chip
      label={person.displayName}
      leading={<img src={userAvatarSrc(person.avatarId)} alt="" draggable={false} />}
      onRemove={onRemove}
    />
  );
}
