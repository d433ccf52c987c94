// Constants of the file encryption scheme: every client that reads another's files needs the same
// values, so they are defined here once (the test server imports them too).

/** Prefix of each chunk's additional data: "velmio:<index>". Six ASCII letters. */
export const CHUNK_AAD_LABEL = "velmio";

/** HKDF info of the file-key wrap, version 1. Eighteen ASCII bytes. */
export const FILE_KEY_WRAP_INFO = "velmio-file-key-v1";
