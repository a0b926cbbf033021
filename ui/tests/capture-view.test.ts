import { beforeEach, describe, expect, it } from "vitest";
import { toPhysicalPixels } from "../src/selection";
import { $, app, boot, DESKTOP, key, mouse, PREVIEW, resetDocument, setDevicePixelRatio, settle, texts } from "./fake-bridge";

beforeEach(resetDocument);

async function selecting(script?: Parameters<typeof boot>[1]) {
  const booted = await boot("capture", script);
  booted.bridge.emit("capture://started", { background: { dataUrl: DESKTOP, width: 1920, height: 1080 } });
  // Each session re-reads the settings and the token flag; the tests below look at what follows.
  await settle();
  booted.bridge.log.length = 0;
  return booted;
}

function drag(fromX: number, fromY: number, toX: number, toY: number): void {
  mouse("mousedown", fromX, fromY);
  mouse("mousemove", toX, toY);
  mouse("mouseup", toX, toY);
}

describe("capture view", () => {
  it("shows a dark surface and nothing else before the first capture", async () => {
    await boot("capture");
    expect(app().innerHTML).toBe(
      `<main class="capture-root"><div class="capture-backdrop capture-backdrop-fallback"></div></main>`,
    );
  });

  it("shows the desktop picture and the help line when a capture starts", async () => {
    await selecting();
    const backdrop = $("img.capture-backdrop") as HTMLImageElement;
    expect(backdrop.getAttribute("src")).toBe(DESKTOP);
    expect(backdrop.alt).toBe("desktop background");
    expect(texts(".capture-help")).toEqual(["拖动鼠标选区截图，按 Esc 取消"]);
    expect($(".selection-box")).toBeNull();
  });

  it("replaces a shown preview by a fresh selection on a new start", async () => {
    const { bridge } = await selecting();
    bridge.emit("capture://preview-ready", PREVIEW);
    expect($(".preview-shell")).not.toBeNull();
    expect($("img.capture-backdrop")?.getAttribute("src")).toBe(DESKTOP);
    bridge.emit("capture://started", { background: { dataUrl: "data:image/png;base64,TkVX", width: 1, height: 1 } });
    expect($(".preview-shell")).toBeNull();
    expect($(".capture-help")).not.toBeNull();
    expect($("img.capture-backdrop")?.getAttribute("src")).toBe("data:image/png;base64,TkVX");
  });

  it("moves the selection box in place while dragging up and to the left", async () => {
    await selecting();
    const backdrop = $("img.capture-backdrop");
    mouse("mousedown", 200, 150);
    const box = $(".selection-box");
    expect(box?.getAttribute("style")).toBe("left:200px;top:150px;width:0px;height:0px");
    mouse("mousemove", 120, 100);
    expect($(".selection-box")).toBe(box);
    expect(box?.getAttribute("style")).toBe("left:120px;top:100px;width:80px;height:50px");
    mouse("mousemove", 230, 90);
    expect(box?.getAttribute("style")).toBe("left:200px;top:90px;width:30px;height:60px");
    expect($("img.capture-backdrop")).toBe(backdrop);
  });

  it("ignores pointer moves without a pressed button", async () => {
    await selecting();
    mouse("mousemove", 50, 50);
    mouse("mouseup", 50, 50);
    expect($(".selection-box")).toBeNull();
    expect($(".capture-error")).toBeNull();
  });

  it.each([
    { name: "a click", to: [100, 100] },
    { name: "3 px wide", to: [103, 150] },
    { name: "3 px high", to: [150, 103] },
    { name: "3 px up-left", to: [97, 97] },
  ])("rejects $name as too small without calling the core", async ({ to }) => {
    const { bridge } = await selecting();
    drag(100, 100, to[0], to[1]);
    await settle();
    expect(bridge.log).toEqual([]);
    expect($(".selection-box")).toBeNull();
    expect(texts(".capture-error")).toEqual(["选区太小，请重新框选。"]);
    expect($(".capture-help")).not.toBeNull();
    mouse("mousedown", 10, 10);
    expect($(".capture-error")).toBeNull();
  });

  it.each([
    { ratio: undefined, from: [10, 20], to: [14, 24], rect: { x: 10, y: 20, width: 4, height: 4 } },
    { ratio: 1, from: [111, 53], to: [10, 20], rect: { x: 10, y: 20, width: 101, height: 33 } },
    { ratio: 1.5, from: [10, 20], to: [111, 53], rect: { x: 15, y: 30, width: 152, height: 50 } },
    { ratio: 1.25, from: [2, 6], to: [12, 16], rect: { x: 3, y: 8, width: 13, height: 13 } },
    { ratio: 2, from: [0, 0], to: [4, 5], rect: { x: 0, y: 0, width: 8, height: 10 } },
  ])("sends the selection in physical pixels at ratio $ratio", async ({ ratio, from, to, rect }) => {
    setDevicePixelRatio(ratio);
    const { bridge } = await selecting();
    drag(from[0], from[1], to[0], to[1]);
    await settle();
    expect(bridge.log).toEqual([{ cmd: "complete_capture_selection", args: { rect } }]);
  });

  it("keeps the box while reading the screen, then shows the preview", async () => {
    const { bridge, page } = await selecting();
    const grab = bridge.hold("complete_capture_selection");
    drag(10, 20, 111, 53);
    await settle();
    expect(page.state.captureState.status).toBe("正在读取屏幕内容…");
    expect($(".selection-box")?.getAttribute("style")).toBe("left:10px;top:20px;width:101px;height:33px");
    expect($(".capture-help")).not.toBeNull();
    // Nothing of the page's own drawing may be on screen while it is read.
    expect($(".capture-root")?.classList.contains("grabbing")).toBe(true);
    grab.resolve(PREVIEW);
    await settle();
    expect($(".selection-box")).toBeNull();
    expect($(".capture-help")).toBeNull();
    expect($(".preview-shell img.preview-image")?.getAttribute("src")).toBe(PREVIEW.dataUrl);
    expect($(".preview-status")).toBeNull();
    expect($("img.capture-backdrop")?.getAttribute("src")).toBe(DESKTOP);
  });

  it("shows a failed grab and lets the user drag again", async () => {
    const { bridge } = await selecting((b) => b.fail("complete_capture_selection", "Unable to capture monitor."));
    drag(10, 10, 60, 60);
    await settle();
    expect($(".selection-box")).toBeNull();
    expect($(".preview-shell")).toBeNull();
    expect(texts(".capture-error")).toEqual(["Unable to capture monitor."]);
    bridge.answer("complete_capture_selection", PREVIEW);
    drag(10, 10, 60, 60);
    await settle();
    expect($(".preview-shell")).not.toBeNull();
  });

  it("keeps the decoded desktop picture across renders and swaps it for a new one", async () => {
    const { bridge } = await selecting();
    const backdrop = $("img.capture-backdrop");
    drag(0, 0, 2, 2);
    expect($("img.capture-backdrop")).toBe(backdrop);
    bridge.emit("capture://started", { background: { dataUrl: "data:image/png;base64,TkVX", width: 1, height: 1 } });
    expect($("img.capture-backdrop")).not.toBe(backdrop);
    expect($("img.capture-backdrop")?.getAttribute("src")).toBe("data:image/png;base64,TkVX");
  });

  it("does not carry a drag cut short by Escape into the next capture", async () => {
    const { bridge } = await selecting();
    mouse("mousedown", 10, 10);
    key("Escape");
    bridge.emit("capture://started", { background: { dataUrl: DESKTOP, width: 1, height: 1 } });
    mouse("mousemove", 300, 300);
    expect($(".selection-box")).toBeNull();
  });
});

describe("Escape", () => {
  it("closes the overlay in any mode and leaves the view as it is", async () => {
    const { bridge } = await selecting((b) => b.fail("close_capture_overlay", "Unable to hide window."));
    bridge.emit("capture://preview-ready", PREVIEW);
    const before = app().innerHTML;
    key("Enter");
    key("Escape");
    await settle();
    expect(bridge.log).toEqual([{ cmd: "close_capture_overlay" }]);
    // The picture is taken off the screen before the window hides, so the next
    // session cannot open on it; nothing else of the view changes.
    expect($("img.capture-backdrop")?.style.visibility).toBe("hidden");
    expect(app().innerHTML.replace(' style="visibility: hidden;"', "")).toBe(before);
  });

  it("does nothing in the main window", async () => {
    const { bridge } = await boot("main");
    key("Escape");
    await settle();
    expect(bridge.log).toEqual([]);
  });
});

describe("toPhysicalPixels", () => {
  it.each([
    { rect: { x: -2, y: -3, width: 1, height: 3 }, ratio: 1.25, out: { x: -2, y: -4, width: 1, height: 4 } },
    { rect: { x: 0.4, y: 1.2, width: 0.2, height: 2 }, ratio: 1.25, out: { x: 1, y: 2, width: 0, height: 3 } },
  ])("rounds halves up, also below zero: $rect x $ratio", ({ rect, ratio, out }) => {
    expect(toPhysicalPixels(rect, ratio)).toEqual(out);
  });
});
