// The LAN presence of the test server: which devices have their LAN panel
// open, as their presence posts and presence signals say. Every device on
// this loopback server counts as one network.
import type { CoreRequest, CoreResponse, Router } from "./server.js";
import type { LanDevice } from "../../../libs/wire/records.js";
import type { Store } from "./store.js";

/** A device stays listed this long after its last presence post (three of the panel's refreshes). */
export const LAN_PRESENCE_TTL_MS = 15_000;

interface Presence {
  deviceId: string;
  userId: string;
  name: string;
  platform: string;
  seenAt: number;
}

export class LanPresence {
  private readonly visible = new Map<string, Presence>();
  constructor(private readonly store: Store) {}

  show(presence: Omit<Presence, "seenAt">): void {
    this.visible.delete(presence.deviceId);
    this.visible.set(presence.deviceId, { ...presence, seenAt: this.store.now() });
  }

  hide(deviceId: string): void {
    this.visible.delete(deviceId);
  }

  /** Whether `targetDeviceId` is among the devices listed to `deviceId`. */
  lists(deviceId: string, targetDeviceId: string): boolean {
    const p = this.visible.get(targetDeviceId);
    return !!p && this.listedTo(deviceId, p);
  }

  /** The devices listed to `deviceId`: every other device seen lately. */
  devicesFor(deviceId: string): LanDevice[] {
    return [...this.visible.values()]
      .filter((p) => this.listedTo(deviceId, p))
      .map((p) => ({
        deviceId: p.deviceId,
        name: p.name,
        displayName: this.store.user(p.userId)?.displayName ?? "",
        platform: p.platform,
      }));
  }

  private listedTo(deviceId: string, p: Presence): boolean {
    return p.deviceId !== deviceId && p.seenAt > this.store.now() - LAN_PRESENCE_TTL_MS;
  }
}

const unauthorized: CoreResponse = { status: 401, body: { error: "unauthorized" } };

export function registerLanRoutes(router: Router, presence: LanPresence): void {
  router.add("POST", "/lan/presence", (req: CoreRequest) => {
    const session = req.session;
    if (!session) return unauthorized;
    const visible = (req.body as { visible?: unknown } | null)?.visible;
    if (typeof visible !== "boolean") return { status: 400, body: { error: "invalid_request" } };
    if (visible) {
      presence.show({
        deviceId: session.deviceId,
        userId: session.userId,
        name: session.deviceName,
        platform: session.platform,
      });
    } else {
      presence.hide(session.deviceId);
    }
    return { status: 200, body: { visible } };
  });
  router.add("GET", "/lan/devices", (req: CoreRequest) => {
    if (!req.session) return unauthorized;
    return { status: 200, body: { devices: presence.devicesFor(req.session.deviceId) } };
  });
}
