import { describe, expect, it } from "vitest";
import { placeMenu } from "./MessageMenu";

describe("menu placement", () => {
  const menu = { width: 208, height: 100 };
  const viewport = { width: 1000, height: 800 };
  it.each([
    ["at the point", { x: 100, y: 100 }, undefined, { left: 100, top: 100 }],
    ["20 px from the right edge shifts to end 8 px before it", { x: 980, y: 100 }, undefined, { left: 784, top: 100 }],
    ["near the bottom moves up", { x: 100, y: 790 }, undefined, { left: 100, top: 692 }],
    ["above the anchor", { x: 0, y: 0 }, { left: 50, top: 300, bottom: 340 }, { left: 50, top: 192 }],
    ["below the anchor when there is no room above", { x: 0, y: 0 }, { left: 50, top: 40, bottom: 80 }, { left: 50, top: 88 }],
  ])("%s", (_n, point, anchor, expected) => expect(placeMenu(menu, viewport, point, anchor)).toEqual(expected));
  it("a menu larger than the room sticks to the margin", () =>
    expect(placeMenu({ width: 2000, height: 2000 }, viewport, { x: 500, y: 500 })).toEqual({ left: 8, top: 8 }));
});
