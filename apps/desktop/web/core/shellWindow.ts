// The shell's window that shows this page: views move, resize and close it, and
// hear its focus changes, through here rather than through the IPC client.
export { currentWindow as shellWindow, hasShell } from "./ipc/client";
