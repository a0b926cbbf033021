import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { pixelRange } from "../src/selection";
import {
  $,
  app,
  boot,
  click,
  DESKTOP,
  doc,
  dragOn,
  key,
  mouse,
  press,
  PREVIEW,
  resetDocument,
  setDevicePixelRatio,
  setViewport,
  settle,
  texts,
  win,
  styleOf,
  styleAttributeWrites,
} from "./fake-bridge";

beforeEach(resetDocument);

interface Screen {
  picture?: { width: number; height: number };
  viewport?: { width: number; height: number };
  ratio?: number;
  monitors?: unknown;
  pointer?: { x: number; y: number } | null;
}

// A 1920 x 1080 desktop shown one to one unless a test says otherwise.
async function selecting(script?: Parameters<typeof boot>[1], screen: Screen = {}) {
  const picture = screen.picture ?? { width: 1920, height: 1080 };
  const viewport = screen.viewport ?? picture;
  setViewport(viewport.width, viewport.height);
  setDevicePixelRatio(screen.ratio ?? 1);
  const booted = await boot("capture", script);
  const payload: Record<string, unknown> = { background: { dataUrl: DESKTOP, ...picture } };
  if (screen.monitors !== undefined) payload.monitors = screen.monitors;
  if (screen.pointer !== undefined) payload.pointer = screen.pointer;
  booted.bridge.emit("capture://started", payload);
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

  it.each([
    { how: "handed over by the program", handed: true },
    { how: "read from its URL", handed: false },
  ])("draws a picture of raw pixels $how into one canvas that selecting keeps", async ({ handed }) => {
    const { bridge, page } = await boot("capture");
    const url = "vorel://app/capture/picture-1.rgba";
    const holder = page.win as Window & { __vorel_picture__?: unknown };
    if (handed) holder.__vorel_picture__ = { url, pixels: new Uint8ClampedArray(1920 * 1080 * 4) };
    bridge.emit("capture://started", { background: { dataUrl: "", width: 1920, height: 1080, pixelsUrl: url } });
    const canvas = $("canvas.capture-backdrop") as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([1920, 1080]);
    expect($("img.capture-backdrop")).toBeNull();
    // Taken at once when handed over; otherwise marked until its read has ended.
    expect(canvas.hasAttribute("data-drawing")).toBe(!handed);
    expect(holder.__vorel_picture__).toBeUndefined();
    drag(100, 100, 300, 200);
    await settle();
    expect($("canvas.capture-backdrop")).toBe(canvas);
    expect(canvas.hasAttribute("data-drawing")).toBe(false);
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

  it("restyles the box, its size and the loupe on pointer moves without writing a style attribute", async () => {
    await selecting();
    const written = await styleAttributeWrites(async () => {
      mouse("mousemove", 150, 120);
      await settle();
      mouse("mousedown", 200, 150);
      mouse("mousemove", 120, 100);
      mouse("mousemove", 230, 90);
      await settle();
    });
    expect($(".selection-size")).not.toBeNull();
    expect($(".magnifier")).not.toBeNull();
    expect(written).toEqual([]);
  });

  it("moves the selection box in place while dragging up and to the left", async () => {
    await selecting();
    const backdrop = $("img.capture-backdrop");
    // The box covers the pixels under both end points, as the grab will.
    mouse("mousedown", 200, 150);
    const box = $(".selection-box");
    expect(styleOf(box)).toBe("left:200px;top:150px;width:1px;height:1px");
    mouse("mousemove", 120, 100);
    expect($(".selection-box")).toBe(box);
    expect(styleOf(box)).toBe("left:120px;top:100px;width:81px;height:51px");
    mouse("mousemove", 230, 90);
    expect(styleOf(box)).toBe("left:200px;top:90px;width:31px;height:61px");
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
    { name: "a 4 px drag", from: [10, 20], to: [14, 24], rect: { x: 10, y: 20, width: 5, height: 5 } },
    { name: "up and to the left", from: [111, 53], to: [10, 20], rect: { x: 10, y: 20, width: 102, height: 34 } },
    { name: "the whole screen", from: [0, 0], to: [1919, 1079], rect: { x: 0, y: 0, width: 1920, height: 1080 } },
    { name: "past the edge", from: [1900, 1060], to: [1950, 1100], rect: { x: 1900, y: 1060, width: 20, height: 20 } },
  ])("sends $name in physical pixels, both end points inclusive", async ({ from, to, rect }) => {
    const { bridge } = await selecting();
    drag(from[0], from[1], to[0], to[1]);
    await settle();
    expect(bridge.log).toEqual([{ cmd: "complete_capture_selection", args: { rect } }]);
  });

  // Pointer positions measured in WebKitGTK under Xvfb: physical (401, 301) and (803, 603) arrive
  // as these client and screen coordinates under each setting.
  const ODD = { x: 401, y: 301 };
  const ODD_END = { x: 803, y: 603 };
  it.each([
    {
      name: "Xft.dpi 120, even pixels",
      screen: { viewport: { width: 1536, height: 864 } },
      from: { client: [320, 240], screen: [400, 300] },
      to: { client: [640, 480], screen: [800, 600] },
      points: undefined,
      sent: ["complete_capture_selection"],
      rect: { x: 400, y: 300, width: 401, height: 301 },
    },
    {
      name: "Xft.dpi 120, odd pixels",
      screen: { viewport: { width: 1536, height: 864 } },
      from: { client: [320, 240], screen: [401, 301] },
      to: { client: [642, 482], screen: [803, 603] },
      points: undefined,
      sent: ["complete_capture_selection"],
      rect: { x: 401, y: 301, width: 403, height: 303 },
    },
    {
      name: "GDK_SCALE=2 GDK_DPI_SCALE=0.5 on 3840 x 2160",
      screen: { picture: { width: 3840, height: 2160 }, viewport: { width: 3840, height: 2160 }, ratio: 2 },
      from: { client: [400, 300], screen: [200, 150] },
      to: { client: [802, 602], screen: [401, 301] },
      points: { press: ODD, release: ODD_END },
      sent: ["get_drag_points", "complete_capture_selection"],
      rect: { x: 401, y: 301, width: 403, height: 303 },
    },
    {
      name: "GDK_SCALE=2, the core knows the pointer",
      screen: { picture: { width: 3840, height: 2160 }, viewport: { width: 1920, height: 1080 }, ratio: 2 },
      from: { client: [200, 150], screen: [200, 150] },
      to: { client: [401, 301], screen: [401, 301] },
      points: { press: ODD, release: ODD_END },
      sent: ["get_drag_points", "complete_capture_selection"],
      rect: { x: 401, y: 301, width: 403, height: 303 },
    },
    {
      name: "GDK_SCALE=2, the core's points belong to another drag",
      screen: { picture: { width: 3840, height: 2160 }, viewport: { width: 1920, height: 1080 }, ratio: 2 },
      from: { client: [200, 150], screen: [200, 150] },
      to: { client: [401, 301], screen: [401, 301] },
      points: { press: { x: 10, y: 10 }, release: ODD_END },
      sent: ["get_drag_points", "complete_capture_selection"],
      rect: { x: 400, y: 300, width: 403, height: 303 },
    },
    {
      name: "GDK_SCALE=2, a core without the command",
      screen: { picture: { width: 3840, height: 2160 }, viewport: { width: 1920, height: 1080 }, ratio: 2 },
      from: { client: [200, 150], screen: [200, 150] },
      to: { client: [401, 301], screen: [401, 301] },
      points: "Unknown command: get_drag_points",
      sent: ["get_drag_points", "complete_capture_selection"],
      rect: { x: 400, y: 300, width: 403, height: 303 },
    },
  ])("grabs what the pointer was over: $name", async ({ screen, from, to, points, sent, rect }) => {
    const { bridge } = await selecting((b) => {
      if (typeof points === "string") b.fail("get_drag_points", points);
      else if (points) b.answer("get_drag_points", points);
    }, screen);
    mouse("mousedown", from.client[0], from.client[1], { x: from.screen[0], y: from.screen[1] });
    mouse("mousemove", to.client[0], to.client[1], { x: to.screen[0], y: to.screen[1] });
    mouse("mouseup", to.client[0], to.client[1], { x: to.screen[0], y: to.screen[1] });
    await settle();
    expect(bridge.commands()).toEqual(sent);
    expect(bridge.argsOf("complete_capture_selection")).toEqual({ rect });
  });

  it("keeps the box while reading the screen, then shows the preview", async () => {
    const { bridge, page } = await selecting();
    const grab = bridge.hold("complete_capture_selection");
    drag(10, 20, 111, 53);
    // The selection is cut from the picture the overlay froze, not read from the screen under the
    // page: it is asked for at once (no waiting for the page to paint), with the drawing left as it is.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(bridge.commands()).toContain("complete_capture_selection");
    await settle();
    expect(page.state.captureState.status).toBe("正在读取屏幕内容…");
    expect(styleOf($(".selection-box"))).toBe("left:10px;top:20px;width:102px;height:34px");
    expect($(".capture-help")).not.toBeNull();
    grab.resolve(PREVIEW);
    await settle();
    // The box stays round what was grabbed, framing it from outside.
    expect(styleOf($(".selection-box.settled"))).toBe("left:10px;top:20px;width:102px;height:34px");
    expect(texts(".selection-size")).toEqual(["102 × 34"]);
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
    expect(texts(".capture-error")).toEqual(["没能截取选区：Unable to capture monitor."]);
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

describe("pixelRange", () => {
  it.each([
    { client: 320, screen: null, css: 1.25, logical: 1, range: { low: 400, high: 401 } },
    { client: 320, screen: 401, css: 1.25, logical: 1, range: { low: 401, high: 401 } },
    // A window that is not where the page thinks: its own coordinates count.
    { client: 320, screen: 900, css: 1.25, logical: 1, range: { low: 400, high: 401 } },
    { client: 200, screen: 200, css: 2, logical: 2, range: { low: 400, high: 401 } },
    { client: 200, screen: null, css: 2, logical: 2, range: { low: 400, high: 401 } },
    // GDK_SCALE=2 with GDK_DPI_SCALE=0.5: a CSS pixel is a screen pixel, yet the pointer comes in
    // whole logical pixels, so physical 401 arrives as CSS 400.
    { client: 400, screen: 200, css: 1, logical: 2, range: { low: 400, high: 401 } },
    { client: 200.5, screen: null, css: 2, logical: 2, range: { low: 401, high: 401 } },
    { client: 7, screen: null, css: 0.5, logical: 1, range: { low: 3, high: 3 } },
    // 1920 / 1536 is not exact in floating point; pixel 1535 still begins at 1918.75 -> 1919.
    { client: 1535, screen: null, css: 1920 / 1536, logical: 1, range: { low: 1919, high: 1919 } },
  ])("CSS $client, screen $screen at $css / $logical -> $range", ({ client, screen, css, logical, range }) => {
    expect(pixelRange(client, screen, css, logical)).toEqual(range);
  });
});

describe("placement on monitors", () => {
  // Three monitors with a gap between the second and the third; the first is the primary one.
  const monitors = [
    { x: 0, y: 0, width: 1920, height: 1080, primary: true },
    { x: 1920, y: 0, width: 1920, height: 1080, primary: false },
    { x: 4000, y: 0, width: 1280, height: 1024, primary: false },
  ];
  const picture = { width: 5280, height: 1080 };

  it.each([
    { name: "under the pointer", monitors, pointer: { x: 4500, y: 500 }, viewport: picture, help: "left:4640px;top:28px" },
    { name: "primary without a pointer", monitors, pointer: null, viewport: picture, help: "left:960px;top:28px" },
    { name: "primary with the pointer in the gap", monitors, pointer: { x: 3900, y: 10 }, viewport: picture, help: "left:960px;top:28px" },
    {
      name: "first when none is primary",
      monitors: monitors.map((m) => ({ ...m, primary: false })),
      pointer: null,
      viewport: picture,
      help: "left:960px;top:28px",
    },
    {
      name: "in CSS pixels at scale 2",
      monitors,
      pointer: { x: 2000, y: 5 },
      viewport: { width: 2640, height: 540 },
      help: "left:1440px;top:28px",
    },
    { name: "as before without monitors", monitors: undefined, pointer: undefined, viewport: picture, help: null },
  ])("puts the help line on the $name", async ({ monitors: shown, pointer, viewport, help }) => {
    await selecting(undefined, { picture, viewport, monitors: shown, pointer });
    expect(styleOf($(".capture-help"))).toBe(help);
  });

  it("shows the too-small message under the help line on the same monitor", async () => {
    await selecting(undefined, { picture, monitors, pointer: { x: 4500, y: 500 } });
    drag(4100, 100, 4101, 101);
    await settle();
    expect(styleOf($(".capture-error"))).toBe("left:4640px;top:80px;max-width:1152px");
  });

  it.each([
    {
      name: "the monitor holding most of it",
      from: [3700, 100],
      to: [4300, 400],
      // Centred at the bottom of a 1280 x 1024 monitor, the panel as tall as it is assumed to be in a page without layout.
      panel: "left:4140px;top:578px;bottom:auto;transform:none;width:1000px;max-height:980px",
    },
    {
      name: "the second monitor",
      from: [1800, 100],
      to: [2400, 400],
      panel: "left:2380px;top:634px;bottom:auto;transform:none;width:1000px;max-height:1036px",
    },
  ])("puts the preview panel on $name", async ({ from, to, panel }) => {
    await selecting((b) => b.answer("complete_capture_selection", PREVIEW), { picture, monitors, pointer: { x: 10, y: 10 } });
    drag(from[0], from[1], to[0], to[1]);
    await settle();
    expect(styleOf($(".preview-shell"))).toBe(panel);
  });

  it("leaves the panel where it always was without monitors", async () => {
    await selecting((b) => b.answer("complete_capture_selection", PREVIEW));
    drag(100, 100, 300, 300);
    await settle();
    expect($(".preview-shell")).not.toBeNull();
    expect($(".preview-shell")?.hasAttribute("style")).toBe(false);
  });

  it("places the help line, the message and the panel without a style attribute in the markup", async () => {
    const written = await styleAttributeWrites(async () => {
      await selecting((b) => b.answer("complete_capture_selection", PREVIEW), { picture, monitors, pointer: { x: 4500, y: 500 } });
      drag(4100, 100, 4101, 101);
      await settle();
      drag(3700, 100, 4300, 400);
      await settle();
    });
    expect(styleOf($(".preview-shell"))).toContain("left:4140px");
    expect(written).toEqual([]);
  });
});

describe("closing the overlay", () => {
  function hideWindow(): void {
    Object.defineProperty(doc(), "visibilityState", { value: "hidden", configurable: true });
    doc().dispatchEvent(new (win().Event)("visibilitychange"));
  }

  it.each([
    { how: "Escape", close: () => key("Escape"), sent: ["close_capture_overlay"] },
    { how: "the cancel button", close: () => click("#cancel-capture"), sent: ["clear_current_capture", "close_capture_overlay"] },
    { how: "the core hiding the window", close: hideWindow, sent: [] },
  ])("lets go of every picture of the session on $how", async ({ close, sent }) => {
    const { bridge, page } = await selecting((b) => b.answer("complete_capture_selection", PREVIEW));
    drag(10, 10, 100, 100);
    await settle();
    expect(app().querySelectorAll("img[src]")).toHaveLength(2);
    bridge.log.length = 0;
    close();
    await settle();
    expect(bridge.commands()).toEqual(sent);
    expect(app().querySelectorAll("img[src]")).toHaveLength(0);
    expect(JSON.stringify(page.state)).not.toContain("data:");
    // The next session shows its own picture.
    bridge.emit("capture://started", { background: { dataUrl: "data:image/png;base64,TkVX", width: 1920, height: 1080 } });
    expect($("img.capture-backdrop")?.getAttribute("src")).toBe("data:image/png;base64,TkVX");
  });

  it("drops a grab that answers after the overlay was closed and opened again", async () => {
    const { bridge, page } = await selecting();
    const grab = bridge.hold("complete_capture_selection");
    drag(10, 10, 100, 100);
    await settle();
    key("Escape");
    await settle();
    bridge.emit("capture://started", { background: { dataUrl: "data:image/png;base64,TkVX", width: 1920, height: 1080 } });
    grab.resolve(PREVIEW);
    await settle();
    expect(page.state.captureState.mode).toBe("selecting");
    expect($(".preview-shell")).toBeNull();
    expect($(".capture-help")).not.toBeNull();
  });
});

describe("the overlay's preview panel in place", () => {
  const monitors = [{ x: 0, y: 0, width: 1920, height: 1080, primary: true }];
  const picture = { width: 1920, height: 1080 };

  // The panel as WebKit lays it out: this tall, whatever jsdom computes.
  function panelHeight(height: number) {
    const original = win().HTMLElement.prototype.getBoundingClientRect;
    win().HTMLElement.prototype.getBoundingClientRect = function (this: HTMLElement) {
      return this.classList.contains("preview-shell")
        ? ({ left: 0, top: 0, width: 1000, height, right: 1000, bottom: height, x: 0, y: 0 } as DOMRect)
        : original.call(this);
    };
  }

  it("keeps off a selection that the bottom centre would cover, and holds its top edge while a status appears", async () => {
    panelHeight(380);
    const { bridge } = await selecting((b) => b.answer("complete_capture_selection", PREVIEW), { picture, monitors, pointer: { x: 10, y: 10 } });
    drag(700, 650, 1200, 950);
    await settle();
    const placed = styleOf($(".preview-shell"));
    // Above the selection: 650 - 36 - 380.
    expect(placed).toBe("left:450.5px;top:234px;bottom:auto;transform:none;width:1000px;max-height:380px");
    const upload = bridge.hold("upload_current_capture");
    click("#upload-url");
    await settle();
    expect($(".preview-status")).not.toBeNull();
    expect($(".upload-progress")).not.toBeNull();
    expect(styleOf($(".preview-shell"))).toBe(placed);
    upload.reject("Upload failed: 413 too large");
    await settle();
    expect(styleOf($(".preview-shell"))).toBe(placed);
  });

  it("lays the panel's text column from the top, so a status line below the buttons moves nothing above it", () => {
    const style = doc().createElement("style");
    style.textContent = readFileSync(resolve(__dirname, "../src/style.css"), "utf8");
    doc().head.appendChild(style);
    app().innerHTML = `<div class="preview-shell"><div class="preview-layout"></div></div>`;
    expect(win().getComputedStyle($(".preview-layout")!).alignItems).toBe("start");
  });

  it("folds away where it must cover the selection, so marks reach all of it, and unfolds again", async () => {
    panelHeight(424);
    const { bridge } = await selecting((b) => b.answer("complete_capture_selection", PREVIEW), { picture, monitors, pointer: { x: 10, y: 10 } });
    drag(10, 10, 1910, 1070);
    await settle();
    expect($(".preview-shell")?.classList.contains("covering")).toBe(true);
    click("#fold-panel");
    expect($(".preview-shell.folded #unfold-panel")?.textContent).toBe("展开预览面板");
    expect($(".preview-actions")).toBeNull();
    bridge.log.length = 0;
    press("b");
    dragOn(".selection-box", [900, 520], [1000, 600]);
    await settle();
    expect(bridge.commands()).toContain("apply_capture_marks");
    click("#unfold-panel");
    expect($(".preview-actions")).not.toBeNull();
  });
});
