/** A refusal that a route answers as `{ "error": code }` with the HTTP status `status`. */
export class HttpError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
  ) {
    super(code);
  }
}
