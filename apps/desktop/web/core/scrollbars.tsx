import { useEffect } from "react";

/** Scrolling areas of the main page that get overlay scrollbars, beside the built-in ones. */
export const scrollbarSelectors = [
  ".conversation-panel nav",
  ".message-list",
  ".contact-body",
  ".settings-content",
  ".lan-body",
  ".password-lock-screen",
  ".composer-attachments",
  ".message-context-menu",
  ".create-group-content",
  ".create-group-contact-list",
  ".create-group-chips",
  ".group-info-content",
  ".group-info-member-list",
  ".group-add-content",
  ".group-add-chips",
  ".group-add-list",
].join(", ");

const BUILT_IN = ".ui-modal-body, .ui-confirm .ui-modal-header, textarea";
const INSET = 4;
const CORNER = 12;
const MIN_THUMB = 32;

export interface ThumbGeometry {
  track: number;
  length: number;
  offset: number;
  travel: number;
  range: number;
}

/** Thumb geometry along one axis. */
export function scrollbarThumb(
  boxSize: number,
  otherBarShows: boolean,
  visible: number,
  content: number,
  scroll: number,
  rtl = false,
): ThumbGeometry {
  const track = Math.max(0, boxSize - 2 * INSET - (otherBarShows ? CORNER : 0));
  const length = visible === 0 ? track : Math.min(track, Math.max(MIN_THUMB, (track * visible) / content));
  const travel = track - length;
  const range = Math.max(0, content - visible);
  const raw = range === 0 ? 0 : (rtl ? -scroll : scroll) / range;
  const position = Math.min(1, Math.max(0, raw));
  return { track, length, travel, range, offset: (rtl ? 1 - position : position) * travel };
}

type Axis = "x" | "y";

interface Drag {
  axis: Axis;
  pointerId: number;
  grab: number;
  track: HTMLElement;
}

interface Bar {
  track: HTMLElement;
  thumb: HTMLElement;
  shows: boolean;
  geometry: ThumbGeometry | null;
}

const clamp01 = (v: number) => Math.min(1, Math.max(0, v));

class Controller {
  readonly host: Element;
  readonly overlay: HTMLDivElement;
  private readonly bars: Record<Axis, Bar>;
  private drag: Drag | null = null;
  private readonly gaveTabIndex: boolean;
  private readonly resize: ResizeObserver | null;
  private readonly request: () => void;
  private readonly root: boolean;

  constructor(host: Element, request: () => void) {
    this.host = host;
    this.request = request;
    this.root = host === document.scrollingElement;
    const overlay = document.createElement("div");
    overlay.className = "ui-scrollbar-overlay";
    overlay.setAttribute("aria-hidden", "true");
    if (host.id) overlay.dataset.scrollbarFor = host.id;
    this.overlay = overlay;
    host.setAttribute("data-ui-scrollbars", "");
    const tag = host.tagName;
    const focusable =
      ["TEXTAREA", "INPUT", "SELECT", "BUTTON", "HTML", "BODY"].includes(tag) ||
      (tag === "A" && host.hasAttribute("href"));
    this.gaveTabIndex = !host.hasAttribute("tabindex") && !focusable;
    if (this.gaveTabIndex) host.setAttribute("tabindex", "0");
    const make = (axis: Axis): Bar => {
      const track = document.createElement("div");
      track.className = `ui-scrollbar-track ui-scrollbar-${axis}`;
      const thumb = document.createElement("div");
      thumb.className = "ui-scrollbar-thumb";
      track.appendChild(thumb);
      overlay.appendChild(track);
      return { track, thumb, shows: false, geometry: null };
    };
    this.bars = { x: make("x"), y: make("y") };
    (host.closest("dialog") ?? document.body).appendChild(overlay);
    overlay.addEventListener("pointerdown", this.onDown);
    overlay.addEventListener("pointermove", this.onMove);
    overlay.addEventListener("pointerup", this.endDrag);
    overlay.addEventListener("pointercancel", this.endDrag);
    overlay.addEventListener("lostpointercapture", this.endDrag);
    overlay.addEventListener("wheel", this.onWheel, { passive: false });
    window.addEventListener("blur", this.endDrag);
    this.resize = typeof ResizeObserver === "function" ? new ResizeObserver(() => this.request()) : null;
    if (this.resize) {
      this.resize.observe(host);
      for (const child of Array.from(host.children)) this.resize.observe(child);
    }
  }

  detach(): void {
    this.endDrag();
    this.resize?.disconnect();
    window.removeEventListener("blur", this.endDrag);
    this.host.removeAttribute("data-ui-scrollbars");
    if (this.gaveTabIndex && this.host.getAttribute("tabindex") === "0") this.host.removeAttribute("tabindex");
    this.overlay.remove();
  }

  private hide(): void {
    this.overlay.hidden = true;
    this.endDrag();
  }

  private rtl(): boolean {
    return getComputedStyle(this.host).direction === "rtl";
  }

  update(): void {
    const host = this.host as HTMLElement;
    const style = getComputedStyle(host);
    if (host.getClientRects().length === 0 || host.closest("[inert], [hidden]") || style.visibility === "hidden") {
      return this.hide();
    }
    if (this.root) {
      const body = document.body ? getComputedStyle(document.body).overflowY : "";
      if (style.overflowY === "hidden" || body === "hidden") return this.hide();
    }
    const scrolls = (v: string) => v === "auto" || v === "scroll";
    const showX = (this.root || scrolls(style.overflowX)) && host.scrollWidth - host.clientWidth > 1;
    const showY = (this.root || scrolls(style.overflowY)) && host.scrollHeight - host.clientHeight > 1;
    if (!showX && !showY) return this.hide();

    let left: number;
    let top: number;
    let width: number;
    let height: number;
    if (this.root) {
      left = 0;
      top = 0;
      width = document.documentElement.clientWidth;
      height = window.innerHeight;
    } else {
      const rect = host.getBoundingClientRect();
      left = rect.left + host.clientLeft;
      top = rect.top + host.clientTop;
      width = host.clientWidth;
      height = host.clientHeight;
    }
    // The visible rectangle: the box cut to the window and to every clipping ancestor.
    let vl = Math.max(left, 0);
    let vt = Math.max(top, 0);
    let vr = Math.min(left + width, window.innerWidth);
    let vb = Math.min(top + height, window.innerHeight);
    const clips = (v: string) => v === "auto" || v === "scroll" || v === "hidden" || v === "clip";
    for (
      let el = host.parentElement;
      el && el !== document.body && el !== document.documentElement;
      el = el.parentElement
    ) {
      const s = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      const pl = r.left + el.clientLeft;
      const pt = r.top + el.clientTop;
      if (clips(s.overflowX)) {
        vl = Math.max(vl, pl);
        vr = Math.min(vr, pl + el.clientWidth);
      }
      if (clips(s.overflowY)) {
        vt = Math.max(vt, pt);
        vb = Math.min(vb, pt + el.clientHeight);
      }
    }
    if (vr <= vl || vb <= vt) return this.hide();

    const overlay = this.overlay;
    overlay.hidden = false;
    const dialog = overlay.parentElement !== document.body ? overlay.parentElement : null;
    if (dialog) {
      const d = dialog.getBoundingClientRect();
      overlay.style.position = "absolute";
      overlay.style.left = `${left - (d.left + dialog.clientLeft) + dialog.scrollLeft}px`;
      overlay.style.top = `${top - (d.top + dialog.clientTop) + dialog.scrollTop}px`;
    } else {
      overlay.style.position = "fixed";
      overlay.style.left = `${left}px`;
      overlay.style.top = `${top}px`;
    }
    overlay.style.width = `${width}px`;
    overlay.style.height = `${height}px`;
    overlay.style.clipPath = `inset(${vt - top}px ${left + width - vr}px ${top + height - vb}px ${vl - left}px)`;
    const muted = style.getPropertyValue("--muted").trim();
    overlay.style.color = muted || style.color;

    const rtl = this.rtl();
    const place = (axis: Axis, shows: boolean, other: boolean) => {
      const bar = this.bars[axis];
      bar.shows = shows;
      bar.track.hidden = !shows;
      if (!shows) {
        bar.geometry = null;
        return;
      }
      const inset = `${INSET + (other ? CORNER : 0)}px`;
      if (axis === "x") {
        bar.track.style.right = inset;
        bar.geometry = scrollbarThumb(width, other, host.clientWidth, host.scrollWidth, host.scrollLeft, rtl);
        bar.thumb.style.width = `${bar.geometry.length}px`;
        bar.thumb.style.transform = `translateX(${bar.geometry.offset}px)`;
      } else {
        bar.track.style.bottom = inset;
        bar.geometry = scrollbarThumb(height, other, host.clientHeight, host.scrollHeight, host.scrollTop);
        bar.thumb.style.height = `${bar.geometry.length}px`;
        bar.thumb.style.transform = `translateY(${bar.geometry.offset}px)`;
      }
    };
    place("x", showX, showY);
    place("y", showY, showX);
  }

  private scrollTo(axis: Axis, value: number): void {
    const host = this.host as HTMLElement;
    const before = axis === "x" ? host.scrollLeft : host.scrollTop;
    const delta = value - before;
    host.dispatchEvent(
      new CustomEvent("ui-scroll-intent", {
        detail: { deltaX: axis === "x" ? delta : 0, deltaY: axis === "y" ? delta : 0 },
      }),
    );
    if (axis === "x") host.scrollLeft = value;
    else host.scrollTop = value;
    this.request();
  }

  private applyPointer(event: PointerEvent): void {
    const drag = this.drag;
    if (!drag) return;
    const geometry = this.bars[drag.axis].geometry;
    if (!geometry) return;
    const rect = drag.track.getBoundingClientRect();
    const along = drag.axis === "x" ? event.clientX - rect.left : event.clientY - rect.top;
    const position = geometry.travel > 0 ? clamp01((along - drag.grab) / geometry.travel) : 0;
    const rtl = drag.axis === "x" && this.rtl();
    this.scrollTo(drag.axis, rtl ? -(1 - position) * geometry.range : position * geometry.range);
  }

  private readonly onDown = (event: PointerEvent) => {
    if (!event.isPrimary || event.button !== 0) return;
    const track = (event.target as Element).closest<HTMLElement>(".ui-scrollbar-track");
    if (!track) return;
    event.preventDefault();
    event.stopPropagation();
    const axis: Axis = track.classList.contains("ui-scrollbar-x") ? "x" : "y";
    const geometry = this.bars[axis].geometry;
    if (!geometry) return;
    const rect = track.getBoundingClientRect();
    const along = axis === "x" ? event.clientX - rect.left : event.clientY - rect.top;
    const onThumb = (event.target as Element).closest(".ui-scrollbar-thumb") !== null;
    const grab = onThumb ? along - geometry.offset : geometry.length / 2;
    this.drag = { axis, pointerId: event.pointerId, grab, track };
    try {
      track.setPointerCapture(event.pointerId);
    } catch {
      // The pointer may already be gone.
    }
    track.dataset.dragging = "true";
    (this.host as HTMLElement).focus({ preventScroll: true });
    this.applyPointer(event);
  };

  private readonly onMove = (event: PointerEvent) => {
    if (this.drag && event.pointerId === this.drag.pointerId) this.applyPointer(event);
  };

  private readonly endDrag = () => {
    const drag = this.drag;
    if (!drag) return;
    this.drag = null;
    delete drag.track.dataset.dragging;
    try {
      if (drag.track.hasPointerCapture(drag.pointerId)) drag.track.releasePointerCapture(drag.pointerId);
    } catch {
      // Nothing to release.
    }
  };

  private readonly onWheel = (event: WheelEvent) => {
    const track = (event.target as Element).closest(".ui-scrollbar-track");
    if (!track || event.ctrlKey) return;
    event.preventDefault();
    const axis: Axis = track.classList.contains("ui-scrollbar-x") ? "x" : "y";
    const host = this.host as HTMLElement;
    let delta = axis === "x" && event.deltaX !== 0 ? event.deltaX : event.deltaY;
    if (event.deltaMode === 1) delta *= 16;
    else if (event.deltaMode === 2) delta *= axis === "x" ? host.clientWidth : host.clientHeight;
    this.scrollTo(axis, (axis === "x" ? host.scrollLeft : host.scrollTop) + delta);
  };
}

/** Draws thin overlay scrollbars over the page's scrolling areas; renders nothing. */
export function OverlayScrollbars({ selector = "" }: { selector?: string }) {
  useEffect(() => {
    const controllers = new Map<Element, Controller>();
    let frame: number | null = null;
    let rescan = false;
    const query = selector.trim() ? `${BUILT_IN}, ${selector}` : BUILT_IN;

    const run = () => {
      frame = null;
      if (rescan) {
        rescan = false;
        const hosts = new Set<Element>(Array.from(document.querySelectorAll(query)));
        if (document.scrollingElement) hosts.add(document.scrollingElement);
        for (const [host, controller] of controllers) {
          if (!host.isConnected || !hosts.has(host)) {
            controller.detach();
            controllers.delete(host);
          }
        }
        for (const host of hosts) if (!controllers.has(host)) controllers.set(host, new Controller(host, request));
      }
      for (const controller of controllers.values()) controller.update();
    };
    function request(withRescan = false): void {
      if (withRescan) rescan = true;
      if (frame === null) frame = requestAnimationFrame(run);
    }
    const update = () => request();
    const full = () => request(true);

    const isOverlay = (node: Node) => node instanceof Element && node.classList.contains("ui-scrollbar-overlay");
    const mutations = new MutationObserver((records) => {
      const relevant = records.some((record) => {
        const target = record.target instanceof Element ? record.target : record.target.parentElement;
        if (target?.closest(".ui-scrollbar-overlay")) return false;
        if (record.type === "childList") {
          const nodes = [...Array.from(record.addedNodes), ...Array.from(record.removedNodes)];
          if (nodes.length > 0 && nodes.every(isOverlay)) return false;
        }
        return true;
      });
      if (relevant) full();
    });
    if (document.body) {
      mutations.observe(document.body, {
        childList: true,
        subtree: true,
        characterData: true,
        attributes: true,
        attributeFilter: ["class", "style", "open", "hidden", "inert", "dir"],
      });
    }
    const rootAttributes = new MutationObserver(full);
    rootAttributes.observe(document.documentElement, {
      attributes: true,
      attributeFilter: ["class", "style", "data-theme", "dir"],
    });

    document.addEventListener("scroll", update, true);
    for (const type of ["input", "load", "animationend"]) document.addEventListener(type, full, true);
    window.addEventListener("resize", full);
    window.visualViewport?.addEventListener("resize", full);
    window.visualViewport?.addEventListener("scroll", update);
    request(true);

    return () => {
      if (frame !== null) cancelAnimationFrame(frame);
      mutations.disconnect();
      rootAttributes.disconnect();
      document.removeEventListener("scroll", update, true);
      for (const type of ["input", "load", "animationend"]) document.removeEventListener(type, full, true);
      window.removeEventListener("resize", full);
      window.visualViewport?.removeEventListener("resize", full);
      window.visualViewport?.removeEventListener("scroll", update);
      for (const controller of controllers.values()) controller.detach();
      controllers.clear();
    };
  }, [selector]);
  return null;
}
