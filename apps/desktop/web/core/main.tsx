import "./styles.css";
import { mountApp } from "./mountApp";
import { startThemeStore } from "./theme";

// Both windows: the stored theme before the first frame, and no web-view context menu anywhere
// (components that draw their own menu still receive the event).
startThemeStore();
document.addEventListener("contextmenu", (event) => event.preventDefault(), { capture: true });

// The MP3 encoder runs as a module worker, started when a recording begins.
export function startMp3Worker(): Worker {
  return new Worker(new URL("./voice/mp3.worker.ts", import.meta.url), { type: "module", name: "mp3" });
}

const root = document.getElementById("root");
if (root) mountApp("desktop", root);
