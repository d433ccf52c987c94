type EventMapOf<T> = T extends Window ? WindowEventMap : T extends Document ? DocumentEventMap : HTMLElementEventMap;

/**
 * Adds an event listener and returns the function that removes it again, with the same capture flag
 * (a removal with another flag would silently leave the listener in place).
 */
export function listen<T extends Window | Document | HTMLElement, K extends keyof EventMapOf<T> & string>(
  target: T,
  type: K,
  listener: (event: EventMapOf<T>[K]) => void,
  options?: AddEventListenerOptions,
): () => void {
  const node: EventTarget = target;
  const handler = listener as EventListener;
  node.addEventListener(type, handler, options);
  return () => node.removeEventListener(type, handler, options);
}
