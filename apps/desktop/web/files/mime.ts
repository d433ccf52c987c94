// MIME types of attachments, by file extension.

const types: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  svg: "image/svg+xml",
  avif: "image/avif",
  mp3: "audio/mpeg",
  wav: "audio/wav",
  ogg: "audio/ogg",
  m4a: "audio/mp4",
  mp4: "video/mp4",
  webm: "video/webm",
  mov: "video/quicktime",
  pdf: "application/pdf",
  txt: "text/plain",
};

/** The type of a file by the text after its last dot (the whole name when it has none), ignoring case. */
export function mimeFromName(name: string): string {
  const dot = name.lastIndexOf(".");
  const extension = (dot >= 0 ? name.slice(dot + 1) : name).toLowerCase();
  return Object.hasOwn(types, extension) ? types[extension] : "application/octet-stream";
}

export const isImageType = (mime: string) => mime.startsWith("image/");
export const isMediaType = (mime: string) => /^(image|audio|video)\//.test(mime);

/** Images up to this size get a preview in drafts and load by themselves in the message list. */
export const previewMaxBytes = 20_971_520;
