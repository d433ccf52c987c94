import { describe, expect, it } from "vitest";
import { mimeFromName } from "./mime";

describe("mimeFromName", () => {
  it.each([
    ["photo.PNG", "image/png"],
    ["IMG.JPG", "image/jpeg"],
    ["a.b.jpeg", "image/jpeg"],
    ["song.m4a", "audio/mp4"],
    ["clip.mov", "video/quicktime"],
    ["doc.pdf", "application/pdf"],
    ["pdf", "application/pdf"],
    ["README", "application/octet-stream"],
    ["archive.tar.gz", "application/octet-stream"],
    ["trailing.", "application/octet-stream"],
    ["x.constructor", "application/octet-stream"],
  ])("%s is %s", (name, type) => {
    expect(mimeFromName(name)).toBe(type);
  });
});
