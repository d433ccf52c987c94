import { useCallback, useEffect, useRef, useState } from "react";
import { apiRequest } from "../core/api";
import type { UserSummary } from "../core/records";

/** How long the number field waits for more typing before it looks the number up. */
const LOOKUP_DELAY_MS = 350;

export type ContactLookupState =
  | { kind: "idle" }
  | { kind: "tooShort" }
  | { kind: "self" }
  | { kind: "looking" }
  | { kind: "found"; user: UserSummary }
  | { kind: "notFound" }
  | { kind: "sent"; user: UserSummary };

/** The digits of a typed or pasted number; everything else is dropped. */
function numberDigits(value: string): string {
  return value.replace(/[^0-9]/g, "");
}

/** The state a number field value leads to before any lookup; "looking" means a lookup is due. */
function stateForNumber(value: string, ownNumber: string): ContactLookupState {
  const t = value.trim();
  if (t === "") return { kind: "idle" };
  if (t.length < 3) return { kind: "tooShort" };
  if (t === ownNumber) return { kind: "self" };
  return { kind: "looking" };
}

export interface ContactLookup {
  number: string;
  state: ContactLookupState;
  /** Handles a change of the number field. */
  change: (value: string) => void;
  /** Looks the current number up at once when it may be looked up (the form's submit). */
  submit: () => void;
  setState: (state: ContactLookupState) => void;
  setNumber: (value: string) => void;
  /**
   * Looks the user on the card up again (the contacts changed: a request may have been accepted or
   * declined meanwhile) and shows what the server now says, unless the card changed in between.
   */
  refresh: () => void;
}

/**
 * The number field and its lookup: a change waits 350 ms before it looks up, and an answer is applied
 * only while it is still for the number in the field and the state still says "looking".
 */
export function useContactLookup(ownNumber: string, onChange: () => void): ContactLookup {
  const [number, setNumberState] = useState("");
  const [state, setStateValue] = useState<ContactLookupState>({ kind: "idle" });
  const current = useRef({ number, state });
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const setNumber = useCallback((value: string) => {
    current.current = { ...current.current, number: value };
    setNumberState(value);
  }, []);
  const setState = useCallback((next: ContactLookupState) => {
    current.current = { ...current.current, state: next };
    setStateValue(next);
  }, []);
  const cancelTimer = () => {
    if (timer.current !== null) clearTimeout(timer.current);
    timer.current = null;
  };
  useEffect(() => cancelTimer, []);

  const lookUp = useCallback(
    (t: string) => {
      cancelTimer();
      setState({ kind: "looking" });
      const stillWanted = () => current.current.number.trim() === t && current.current.state.kind === "looking";
      apiRequest<{ user?: UserSummary }>(`/users/lookup?number=${encodeURIComponent(t)}`).then(
        (answer) => {
          if (!stillWanted()) return;
          if (answer?.user && typeof answer.user.id === "string") setState({ kind: "found", user: answer.user });
          else setState({ kind: "notFound" });
        },
        () => {
          if (stillWanted()) setState({ kind: "notFound" });
        },
      );
    },
    [setState],
  );

  const change = useCallback(
    (raw: string) => {
      const value = numberDigits(raw);
      setNumber(value);
      cancelTimer();
      onChange();
      const next = stateForNumber(value, ownNumber);
      setState(next);
      if (next.kind === "looking") {
        const t = value.trim();
        timer.current = setTimeout(() => lookUp(t), LOOKUP_DELAY_MS);
      }
    },
    [lookUp, onChange, ownNumber, setNumber, setState],
  );

  const submit = useCallback(() => {
    const t = current.current.number.trim();
    if (t.length >= 3 && t !== ownNumber) lookUp(t);
  }, [lookUp, ownNumber]);

  const refresh = useCallback(() => {
    const shown = current.current.state;
    if (shown.kind !== "found" && shown.kind !== "sent") return;
    const stillShown = () => {
      const now = current.current.state;
      return (now.kind === "found" || now.kind === "sent") && now.user.id === shown.user.id;
    };
    apiRequest<{ user?: UserSummary }>(`/users/lookup?number=${encodeURIComponent(shown.user.accountNumber)}`).then(
      (answer) => {
        if (stillShown() && answer?.user?.id === shown.user.id) setState({ kind: "found", user: answer.user });
      },
      () => undefined, // the card stays as it was
    );
  }, [setState]);

  return { number, state, change, submit, setState, setNumber, refresh };
}
