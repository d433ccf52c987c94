import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles.css";

function App() {
  return <main className="ui-boot">言舟 · Velmio</main>;
}

const root = document.getElementById("root");
if (root) {
  createRoot(root).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
}

// The MP3 encoder runs as a module worker, started when a recording begins.
export function startMp3Worker(): Worker {
  return new Worker(new URL("./voice/mp3.worker.ts", import.meta.url), { type: "module", name: "mp3" });
}
