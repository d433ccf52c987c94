import "../core/styles.css";
import { mountApp } from "./mountApp";
import { startThemeStore } from "../core/theme";

// Both windows: the stored theme before the first frame, and no web-view context menu anywhere
// (components that draw their own menu still receive the event).
startThemeStore();
document.addEventListener("contextmenu", (event) => event.preventDefault(), { capture: true });

const root = document.getElementById("root");
if (root) mountApp("desktop", root);
