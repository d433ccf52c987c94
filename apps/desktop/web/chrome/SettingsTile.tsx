import type { ReactNode } from "react";

/** The small rounded square that carries the icon of a settings row or action, tinted by its tone. */
export function SettingsTile({ tone, children }: { tone?: "success" | "danger" | undefined; children: ReactNode }) {
  return (
    <span className={tone ? `settings-tile settings-tile-${tone}` : "settings-tile"} aria-hidden="true">
      {children}
    </span>
  );
}
