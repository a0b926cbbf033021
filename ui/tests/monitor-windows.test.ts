import { beforeEach, describe, expect, it } from "vitest";
import { $, boot, DESKTOP, mouse, PREVIEW, resetDocument, setDevicePixelRatio, setViewport, settle, styleOf, texts, win } from "./fake-bridge";

// One overlay window per monitor (Wayland): each page lays out the whole desktop, shifted by its
// window's place on it, and the pages show each other's selection.

beforeEach(resetDocument);

// Two 1280 x 720 monitors side by side; the picture holds both.
const LEFT = { x: 0, y: 0, width: 1280, height: 720, primary: true };
const RIGHT = { x: 1280, y: 0, width: 1280, height: 720, primary: false };
const OTHER = "another window";

async function windowOn(monitor: typeof LEFT | null, script?: Parameters<typeof boot>[1]) {
  setViewport(monitor ? 1280 : 2560, 720);
  setDevicePixelRatio(1);
  const booted = await boot("capture", (bridge) => {
    bridge.answer("complete_capture_selection", PREVIEW);
    script?.(bridge);
  });
  const payload: Record<string, unknown> = {
    background: { dataUrl: "", width: 2560, height: 720, pixelsUrl: "vorel://app/capture/picture-1.rgba" },
    monitors: [LEFT, RIGHT],
    pointer: null,
  };
  if (monitor) payload.viewport = { x: monitor.x, y: monitor.y, width: 1280, height: 720, pixelsUrl: "vorel://app/capture/part.rgba" };
  booted.bridge.emit("capture://started", payload);
  await settle();
  booted.bridge.log.length = 0;
  return booted;
}

const style = (selector: string) => styleOf($(selector));

function shared(bridge: { log: { cmd: string; args?: Record<string, unknown> }[] }) {
  return bridge.log
    .filter((call) => call.cmd === "event|emit" && call.args?.event === "capture://selection")
    .map((call) => {
      const { rect, settled } = call.args!.payload as Record<string, unknown>;
      return { rect, settled };
    });
}

const last = <T>(list: T[]): T | undefined => list[list.length - 1];

function drag(from: [number, number], to: [number, number]): void {
  mouse("mousedown", ...from);
  mouse("mousemove", ...to);
  mouse("mouseup", ...to);
}

describe("a window showing one monitor of the desktop", () => {
  it("lays the desktop out shifted by its monitor's place and draws only its own part of the picture", async () => {
    await windowOn(RIGHT);
    expect(style(".capture-root")).toBe("position:fixed;min-height:0px;left:-1280px;top:0px;width:2560px;height:720px");
    expect(style("canvas.capture-backdrop")).toBe("left:1280px;top:0px;width:1280px;height:720px");
    // The help line belongs to the primary monitor, whose own window shows it.
    expect(style(".capture-help")).toBe("left:640px;top:28px");
    // A stray click is answered where it happened.
    drag([100, 100], [101, 101]);
    await settle();
    expect(style(".capture-error")).toBe("left:1920px;top:80px;max-width:1152px");
  });

  it("lays the desktop out anew when the window gets its monitor's size after the picture came", async () => {
    await windowOn(RIGHT);
    setViewport(200, 200);
    win().dispatchEvent(new (win().Event)("resize"));
    expect(style("canvas.capture-backdrop")).toBe("left:200px;top:0px;width:200px;height:200px");
    setViewport(1280, 720);
    win().dispatchEvent(new (win().Event)("resize"));
    expect(style(".capture-root")).toBe("position:fixed;min-height:0px;left:-1280px;top:0px;width:2560px;height:720px");
    expect(style("canvas.capture-backdrop")).toBe("left:1280px;top:0px;width:1280px;height:720px");
  });

  it.each([
    { name: "on its monitor", on: RIGHT, from: [100, 100], to: [400, 300], rect: { x: 1380, y: 100, width: 301, height: 201 } },
    // The window system keeps sending a drag's pointer to the window it began on, past its edge.
    { name: "onto the next monitor", on: LEFT, from: [1000, 100], to: [1499, 300], rect: { x: 1000, y: 100, width: 500, height: 201 } },
    { name: "onto the previous monitor", on: RIGHT, from: [100, 50], to: [-200, 10], rect: { x: 1080, y: 10, width: 301, height: 41 } },
  ])("grabs a drag $name in desktop pixels and tells the other windows", async ({ on, from, to, rect }) => {
    const { bridge } = await windowOn(on);
    drag(from as [number, number], to as [number, number]);
    await settle();
    const grab = bridge.log.findIndex((call) => call.cmd === "complete_capture_selection");
    expect(bridge.log[grab].args).toEqual({ rect });
    const told = shared({ log: bridge.log.slice(0, grab) });
    expect(told[told.length - 1]).toEqual({ rect, settled: false });
    expect(last(shared(bridge))).toEqual({ rect, settled: true });
    // The panel is on this window's monitor, however much of the selection lies on the other.
    const panel = style(".preview-shell") ?? "";
    const [left, width] = ["left", "width"].map((name) => Number(new RegExp(`(?:^|;)${name}:([\\d.]+)px`).exec(panel)?.[1]));
    expect(left).toBeGreaterThanOrEqual(on.x);
    expect(left + width).toBeLessThanOrEqual(on.x + 1280);
  });

  it("shows another window's selection, without taking the pointer, until its own press", async () => {
    const { bridge } = await windowOn(LEFT);
    bridge.emit("capture://selection", { from: OTHER, rect: { x: 1200, y: 100, width: 200, height: 100 }, settled: false });
    expect(style(".selection-box.mirrored")).toBe("left:1200px;top:100px;width:200px;height:100px");
    expect(texts(".selection-size")).toEqual(["200 × 100"]);
    bridge.emit("capture://selection", { from: OTHER, rect: { x: 1200, y: 100, width: 200, height: 100 }, settled: true });
    expect($(".selection-box.mirrored.settled") !== null).toBe(true);
    expect($(".capture-help") === null).toBe(true);
    expect($(".preview-shell") === null).toBe(true);
    expect(shared(bridge)).toEqual([]);
    // Beside a grabbed capture a press does nothing, as it does beside the selection on one window.
    drag([10, 10], [60, 60]);
    await settle();
    expect($(".selection-box.mirrored.settled") !== null).toBe(true);
    expect(bridge.log).toEqual([]);
    // Once that window lets go (Retake), a press here starts this window's own selection.
    bridge.emit("capture://selection", { from: OTHER, rect: null, settled: false });
    mouse("mousedown", 10, 10);
    mouse("mousemove", 60, 60);
    expect($(".selection-box.mirrored") === null).toBe(true);
    expect(style(".selection-box")).toBe("left:10px;top:10px;width:51px;height:51px");
    expect(last(shared(bridge))).toEqual({ rect: { x: 10, y: 10, width: 51, height: 51 }, settled: false });
  });

  it("gives up its own capture when another window starts a selection, and stays quiet about it", async () => {
    const { bridge } = await windowOn(RIGHT);
    drag([100, 100], [400, 300]);
    await settle();
    expect($(".preview-shell")).not.toBeNull();
    bridge.log.length = 0;
    bridge.emit("capture://selection", { from: OTHER, rect: { x: 10, y: 10, width: 40, height: 40 }, settled: false });
    await settle();
    expect($(".preview-shell")).toBeNull();
    expect($(".selection-box.settled:not(.mirrored)")).toBeNull();
    expect(style(".capture-help")).toBe("left:640px;top:28px");
    // Nothing goes out that would take the new selection off the third monitor's window.
    expect(shared(bridge)).toEqual([]);
    // That window letting go takes its selection off here too; an older one's letting go does not.
    bridge.emit("capture://selection", { from: "a third window", rect: null, settled: false });
    expect($(".selection-box.mirrored")).not.toBeNull();
    bridge.emit("capture://selection", { from: OTHER, rect: null, settled: false });
    expect($(".selection-box")).toBeNull();
  });

  it("leaves a window over the whole desktop as it was: nothing shared, the whole picture drawn", async () => {
    const { bridge } = await windowOn(null);
    expect(style(".capture-root")).toBeNull();
    expect(style("canvas.capture-backdrop")).toBeNull();
    drag([100, 100], [400, 300]);
    await settle();
    expect(bridge.log.map((call) => call.cmd)).toEqual(["complete_capture_selection"]);
  });
});

// Without its part's own pixels (the PNG path) a window draws the whole picture, shifted with the rest.
it("draws a whole-desktop picture shifted with the layout when no part was handed over", async () => {
  setViewport(1280, 720);
  setDevicePixelRatio(1);
  const { bridge } = await boot("capture");
  bridge.emit("capture://started", {
    background: { dataUrl: DESKTOP, width: 2560, height: 720 },
    monitors: [LEFT, RIGHT],
    viewport: { x: 1280, y: 0, width: 1280, height: 720 },
  });
  await settle();
  expect(style("img.capture-backdrop")).toBeNull();
  expect(style(".capture-root")).toBe("position:fixed;min-height:0px;left:-1280px;top:0px;width:2560px;height:720px");
});
