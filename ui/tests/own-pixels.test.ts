import { beforeEach, describe, expect, it } from "vitest";
import { ownPoint, ownSize } from "../src/own-pixels";
import { validMonitors } from "../src/placement";
import { $, grabbed, mouse, overlaySession, resetDocument, settle, texts, win } from "./fake-bridge";

beforeEach(resetDocument);

// A picture on a 2x grid: a 1x monitor (1280 x 720 of its own, 2560 x 1440 on the picture), a
// 1.5x one (1920 x 1200 logical, 2880 x 1800 of its own, 3840 x 2400 on the picture) and a 2x one
// whose pixels are the picture's.
const MONITORS = validMonitors([
  { x: 0, y: 0, width: 2560, height: 1440, primary: true, ownWidth: 1280, ownHeight: 720 },
  { x: 2560, y: 0, width: 3840, height: 2400, primary: false, ownWidth: 2880, ownHeight: 1800 },
  { x: 6400, y: 0, width: 2560, height: 1440, primary: false },
]);

describe("sizes and positions in the monitor's own pixels", () => {
  it.each([
    { name: "on the 1x monitor", rect: { x: 100, y: 100, width: 800, height: 600 }, size: [400, 300] },
    { name: "on the 1.5x monitor", rect: { x: 2560 + 400, y: 0, width: 800, height: 600 }, size: [600, 450] },
    // Edges rounded as the core rounds them: 2562 → 1.5, 2563 → 2.25 of the monitor's pixels.
    { name: "edges rounded", rect: { x: 2562, y: 0, width: 1, height: 4 }, size: [1, 3] },
    { name: "on the 2x monitor", rect: { x: 6400, y: 0, width: 801, height: 599 }, size: [801, 599] },
    { name: "across 1x and 1.5x: the larger", rect: { x: 2160, y: 0, width: 800, height: 400 }, size: [600, 300] },
    { name: "across 1.5x and 2x: the grid's", rect: { x: 6000, y: 0, width: 800, height: 400 }, size: [800, 400] },
    { name: "below every monitor: the grid's", rect: { x: 100, y: 1400, width: 100, height: 100 }, size: [100, 100] },
  ])("$name", ({ rect, size }) => {
    const got = ownSize(MONITORS, rect);
    expect([got.width, got.height]).toEqual(size);
  });

  it("tells a point on a lower-scale monitor in its own pixels", () => {
    expect(ownPoint(MONITORS, { x: 1400, y: 1800 - 500 })).toEqual({ x: 700, y: 650 });
    expect(ownPoint(MONITORS, { x: 6500, y: 10 })).toEqual({ x: 6500, y: 10 });
  });

  it("ignores own sizes that are not whole numbers within the monitor", () => {
    const [bad, larger] = validMonitors([
      { x: 0, y: 0, width: 100, height: 100, primary: true, ownWidth: "50", ownHeight: 50 },
      { x: 100, y: 0, width: 100, height: 100, primary: false, ownWidth: 200, ownHeight: 200 },
    ]);
    expect(bad.ownWidth).toBeUndefined();
    expect(larger.ownWidth).toBeUndefined();
  });

  it("labels a drag on a 1x monitor beside a 2x one with the size the capture will have", async () => {
    // One window over the first monitor at scale 1: its picture is the 2x grid.
    win().HTMLCanvasElement.prototype.getContext = (() => ({ fillRect() {}, strokeRect() {}, drawImage() {} })) as never;
    await overlaySession(undefined, {
      picture: { width: 2560, height: 1440 },
      viewport: { width: 1280, height: 720 },
      ratio: 1,
      monitors: [{ x: 0, y: 0, width: 2560, height: 1440, primary: true, ownWidth: 1280, ownHeight: 720 }],
    });
    mouse("mousemove", 700, 400);
    await settle();
    expect(texts(".magnifier-caption")).toEqual(["700, 400"]);
    mouse("mousedown", 100, 100);
    mouse("mousemove", 500, 400);
    await settle();
    // Both end pixels count, as at any scale: pixels 100 to 500 of the monitor's own.
    expect($(".selection-size")?.textContent).toBe("401 × 301");
  });

  it("says in the panel when a selection spans monitors of different scales, and at which it came", async () => {
    win().HTMLCanvasElement.prototype.getContext = (() => ({ fillRect() {}, strokeRect() {}, drawImage() {} })) as never;
    // A 1x and a 2x monitor, 640 x 360 logical pixels each, on a 2x grid, in one window at scale 2.
    const screen = {
      picture: { width: 2560, height: 720 },
      viewport: { width: 1280, height: 360 },
      ratio: 2,
      monitors: [
        { x: 0, y: 0, width: 1280, height: 720, primary: true, ownWidth: 640, ownHeight: 360 },
        { x: 1280, y: 0, width: 1280, height: 720, primary: false },
      ],
    };
    await grabbed([600, 50], [700, 150], screen);
    expect(texts(".preview-mixed-scale")).toEqual(["选区跨越缩放不同的显示器：按其中最大的缩放（2×）截取"]);
    resetDocument();
    await grabbed([100, 50], [200, 150], screen);
    expect($(".preview-mixed-scale")).toBeNull();
  });
});
