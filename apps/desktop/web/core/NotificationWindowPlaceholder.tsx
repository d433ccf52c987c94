/** Stand-in for the notification window's view until it is mounted here. */
export function NotificationWindowPlaceholder() {
  return <main className="desktop-notification-placeholder" aria-live="polite" />;
}
