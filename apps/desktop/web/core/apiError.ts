/** A reply of the chat server that the page cannot use: a non-2xx status, or a success it cannot read. */
export class ApiError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(status: number, code: string) {
    super(code);
    this.name = "ApiError";
    this.status = status;
    this.code = code;
  }
}

/** The code for a success whose body is not JSON (an HTML page, cut-off text). */
export const UNREADABLE_REPLY = "unreadable_reply";

/** The code for a success whose body lacks what the caller needs. */
export const UNEXPECTED_REPLY = "unexpected_reply";
