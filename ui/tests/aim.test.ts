import { beforeEach, describe, expect, it } from "vitest";
import { magnifierPlace, magnifierSource, nudge, sizeLabelPlace, windowAt, type NudgeKey } from "../src/aim";
import { picturePixel } from "../src/selection";
import {
  $,
  app,
  grabbed,
  markedPreview,
  mouse,
  overlaySession,
  press,
  PREVIEW,
  resetDocument,
  settle,
  texts,
  win,
  dragOn,
  styleOf,
} from "./fake-bridge";

beforeEach(resetDocument);

const last = <T>(list: T[]): T | undefined => list[list.length - 1];

describe("size of the selection", () => {
  it.each([
    { name: "one to one", screen: {}, to: [111, 53], size: "102 × 34" },
    {
      name: "at scale 2",
      screen: { picture: { width: 3840, height: 2160 }, viewport: { width: 1920, height: 1080 }, ratio: 2 },
      to: [111, 53],
      size: "203 × 67",
    },
  ])("shows the physical size beside the box while dragging, $name", async ({ screen, to, size }) => {
    await overlaySession(undefined, screen);
    mouse("mousedown", 10, 20);
    mouse("mousemove", to[0], to[1]);
    expect(texts(".selection-size")).toEqual([size]);
  });

  it("stays beside the grabbed box and follows it", async () => {
    await grabbed([10, 60], [111, 93]);
    expect(texts(".selection-size")).toEqual(["102 × 34"]);
    expect(styleOf($(".selection-size"))).toBe("left:10px;top:30px");
    press("ArrowRight", { ctrl: true, shift: true });
    expect(texts(".selection-size")).toEqual(["112 × 34"]);
  });

  it.each([
    { box: { x: 10, y: 60, width: 5, height: 5 }, place: { x: 10, y: 30 } },
    // No room above the box at the top of the screen: inside it.
    { box: { x: 10, y: 12, width: 5, height: 5 }, place: { x: 10, y: 16 } },
  ])("label place for a box at $box.y", ({ box, place }) => {
    expect(sizeLabelPlace(box)).toEqual(place);
  });
});

describe("magnifier", () => {
  const monitor = { x: 0, y: 0, width: 1920, height: 1080 };
  it.each([
    { name: "below right of the pointer", pointer: { x: 100, y: 100 }, monitor, place: { x: 124, y: 124 } },
    { name: "flipped left at the right edge", pointer: { x: 1850, y: 100 }, monitor, place: { x: 1706, y: 124 } },
    { name: "flipped up at the bottom edge", pointer: { x: 100, y: 1000 }, monitor, place: { x: 124, y: 832 } },
    { name: "flipped both ways in the corner", pointer: { x: 1919, y: 1079 }, monitor, place: { x: 1775, y: 911 } },
    {
      name: "flipped at the right edge of a second monitor",
      pointer: { x: 3800, y: 10 },
      monitor: { x: 1920, y: 0, width: 1920, height: 1080 },
      place: { x: 3656, y: 34 },
    },
    {
      name: "flipped at the right edge of the left monitor, though the window goes on",
      pointer: { x: 1900, y: 10 },
      monitor,
      place: { x: 1756, y: 34 },
    },
  ])("sits $name", ({ pointer, monitor: box, place }) => {
    expect(magnifierPlace(pointer, box)).toEqual(place);
  });

  it.each([
    { name: "around the pixel", pixel: { x: 100, y: 50 }, source: { sx: 93, sy: 43, width: 15, height: 15, cellX: 0, cellY: 0 } },
    { name: "cut at the top-left corner", pixel: { x: 0, y: 3 }, source: { sx: 0, sy: 0, width: 8, height: 11, cellX: 7, cellY: 4 } },
    {
      name: "cut at the bottom-right corner",
      pixel: { x: 1919, y: 1079 },
      source: { sx: 1912, sy: 1072, width: 8, height: 8, cellX: 0, cellY: 0 },
    },
  ])("copies the picture $name", ({ pixel, source }) => {
    expect(magnifierSource(pixel, { width: 1920, height: 1080 })).toEqual(source);
  });

  it.each([
    { name: "one to one", client: [100, 50], screen: null, scale: { x: 1, y: 1, logical: 1 }, pixel: { x: 100, y: 50 } },
    { name: "at scale 2", client: [100, 50], screen: null, scale: { x: 2, y: 2, logical: 2 }, pixel: { x: 200, y: 100 } },
    { name: "at scale 2 from screen", client: [100, 50], screen: [100, 50], scale: { x: 2, y: 2, logical: 2 }, pixel: { x: 200, y: 100 } },
    { name: "Xft.dpi 120", client: [320, 240], screen: [401, 301], scale: { x: 1.25, y: 1.25, logical: 1 }, pixel: { x: 401, y: 301 } },
    { name: "past the edge", client: [2000, -5], screen: null, scale: { x: 1, y: 1, logical: 1 }, pixel: { x: 1919, y: 0 } },
  ])("samples the picture pixel under the pointer, $name", ({ client, screen, scale, pixel }) => {
    const sample = { clientX: client[0], clientY: client[1], screenX: screen?.[0] ?? null, screenY: screen?.[1] ?? null };
    expect(picturePixel(sample, scale, { width: 1920, height: 1080 })).toEqual(pixel);
  });

  // jsdom draws nothing: record what the page asks the canvas to do.
  function recordCanvas(): { calls: unknown[][]; smoothing: boolean[] } {
    const record = { calls: [] as unknown[][], smoothing: [] as boolean[] };
    const context = {
      set imageSmoothingEnabled(value: boolean) {
        record.smoothing.push(value);
      },
      fillRect: () => {},
      strokeRect: () => {},
      drawImage: (...args: unknown[]) => record.calls.push(args.slice(1)),
    };
    win().HTMLCanvasElement.prototype.getContext = (() => context) as never;
    Object.defineProperty(win().HTMLImageElement.prototype, "naturalWidth", { get: () => 1920, configurable: true });
    Object.defineProperty(win().HTMLImageElement.prototype, "complete", { get: () => true, configurable: true });
    return record;
  }

  it("shows the frozen picture's pixels at the pointer, 8 CSS pixels each, with its coordinates", async () => {
    const record = recordCanvas();
    await overlaySession();
    mouse("mousemove", 100, 50);
    await settle();
    const loupe = $(".capture-root > .magnifier");
    expect(styleOf(loupe)).toBe("left:124px;top:74px");
    expect(texts(".magnifier-caption")).toEqual(["100, 50"]);
    expect(last(record.smoothing)).toBe(false);
    expect(last(record.calls)).toEqual([93, 43, 15, 15, 0, 0, 120, 120]);
    // During the drag it follows the pointer.
    mouse("mousedown", 100, 50);
    mouse("mousemove", 300, 200);
    await settle();
    expect(texts(".magnifier-caption")).toEqual(["300, 200"]);
    expect(last(record.calls)).toEqual([293, 193, 15, 15, 0, 0, 120, 120]);
  });

  it("draws each picture pixel on screen pixels at scale 2", async () => {
    const record = recordCanvas();
    await overlaySession(undefined, { picture: { width: 3840, height: 2160 }, viewport: { width: 1920, height: 1080 }, ratio: 2 });
    mouse("mousemove", 100, 50);
    await settle();
    const canvas = $(".magnifier canvas") as HTMLCanvasElement;
    expect([canvas.width, canvas.height]).toEqual([240, 240]);
    expect(texts(".magnifier-caption")).toEqual(["200, 100"]);
    expect(last(record.calls)).toEqual([193, 93, 15, 15, 0, 0, 240, 240]);
  });

  it("starts at the pointer the capture saw and is gone once the grab begins", async () => {
    recordCanvas();
    await overlaySession((b) => b.hold("complete_capture_selection"), { pointer: { x: 500, y: 400 } });
    expect(texts(".magnifier-caption")).toEqual(["500, 400"]);
    mouse("mousedown", 10, 20);
    mouse("mousemove", 111, 53);
    mouse("mouseup", 111, 53);
    await settle();
    expect($(".magnifier")).toBeNull();
  });
});

describe("window snapping", () => {
  // Topmost first: a dialog over an editor that reaches past the screen's left edge.
  const windows = [
    { x: 300, y: 200, width: 400, height: 300 },
    { x: -50, y: 100, width: 1200, height: 800 },
    { x: 1.5, y: 0, width: 10, height: 10 },
    { x: 0, y: 0, width: 0, height: 10 },
    "junk",
  ];

  it.each([
    { name: "the topmost window", at: [400, 300], rect: { x: 300, y: 200, width: 400, height: 300 } },
    { name: "the window below, clipped to the picture", at: [100, 150], rect: { x: 0, y: 100, width: 1150, height: 800 } },
  ])("a click selects $name", async ({ at, rect }) => {
    const { bridge } = await overlaySession((b) => b.answer("complete_capture_selection", PREVIEW), { windows });
    mouse("mousemove", at[0], at[1]);
    expect(styleOf($(".snap-outline"))).toBe(
      `left:${rect.x}px;top:${rect.y}px;width:${rect.width}px;height:${rect.height}px`,
    );
    mouse("mousedown", at[0], at[1]);
    mouse("mousemove", at[0] + 2, at[1] + 1);
    mouse("mouseup", at[0] + 2, at[1] + 1);
    await settle();
    expect(bridge.log).toEqual([{ cmd: "complete_capture_selection", args: { rect } }]);
    expect($(".selection-box.settled")).not.toBeNull();
    expect($(".preview-shell")).not.toBeNull();
  });

  it("outlines nothing and keeps the old click answer where no window is", async () => {
    const { bridge } = await overlaySession(undefined, { windows });
    mouse("mousemove", 1500, 1000);
    expect($(".snap-outline")).toBeNull();
    mouse("mousedown", 1500, 1000);
    mouse("mouseup", 1500, 1000);
    await settle();
    expect(bridge.log).toEqual([]);
    expect(texts(".capture-error")).toEqual(["选区太小，请重新框选。"]);
  });

  it("drops the outline once a drag starts and grabs the drag", async () => {
    const { bridge } = await overlaySession((b) => b.answer("complete_capture_selection", PREVIEW), { windows });
    mouse("mousemove", 400, 300);
    mouse("mousedown", 400, 300);
    expect($(".snap-outline")).toBeNull();
    mouse("mousemove", 450, 340);
    mouse("mouseup", 450, 340);
    await settle();
    expect(bridge.argsOf("complete_capture_selection")).toEqual({ rect: { x: 400, y: 300, width: 51, height: 41 } });
  });

  it("selects the outlined window on Enter, from where the capture saw the pointer", async () => {
    const { bridge } = await overlaySession((b) => b.answer("complete_capture_selection", PREVIEW), {
      windows,
      pointer: { x: 400, y: 300 },
    });
    expect($(".snap-outline")).not.toBeNull();
    press("Enter");
    await settle();
    expect(bridge.log).toEqual([{ cmd: "complete_capture_selection", args: { rect: windows[0] } }]);
  });

  it("finds the topmost window holding a pixel, edges exclusive", () => {
    const list = [
      { x: 10, y: 10, width: 10, height: 10 },
      { x: 0, y: 0, width: 100, height: 100 },
    ];
    const picture = { width: 50, height: 50 };
    expect(windowAt(list, { x: 19, y: 19 }, picture)).toEqual(list[0]);
    expect(windowAt(list, { x: 20, y: 10 }, picture)).toEqual({ x: 0, y: 0, width: 50, height: 50 });
    expect(windowAt(list, { x: 100, y: 5 }, picture)).toBeNull();
  });
});

describe("nudging the grabbed selection", () => {
  const picture = { width: 1920, height: 1080 };
  const rect = { x: 10, y: 20, width: 102, height: 34 };

  it.each<{ key: NudgeKey; step: number; resize: boolean; from?: typeof rect; to: typeof rect }>([
    { key: "ArrowRight", step: 1, resize: false, to: { ...rect, x: 11 } },
    { key: "ArrowUp", step: 10, resize: false, to: { ...rect, y: 10 } },
    { key: "ArrowLeft", step: 10, resize: false, to: { ...rect, x: 0 } },
    { key: "ArrowRight", step: 1, resize: true, to: { ...rect, width: 103 } },
    { key: "ArrowUp", step: 10, resize: true, to: { ...rect, height: 24 } },
    { key: "ArrowLeft", step: 10, resize: true, from: { ...rect, width: 3 }, to: { ...rect, width: 1 } },
    { key: "ArrowDown", step: 10, resize: false, from: { ...rect, y: 1040 }, to: { ...rect, y: 1046 } },
    { key: "ArrowDown", step: 10, resize: true, from: { ...rect, y: 1040 }, to: { ...rect, y: 1040, height: 40 } },
  ])("$key by $step (resize $resize) stays on the picture", ({ key, step, resize, from, to }) => {
    expect(nudge(from ?? rect, key, step, resize, picture)).toEqual(to);
  });

  it.each([
    { name: "Right", keys: [["ArrowRight", {}]], rect: { x: 11, y: 20, width: 102, height: 34 } },
    { name: "Shift+Down, Left", keys: [["ArrowDown", { shift: true }], ["ArrowLeft", {}]], rect: { x: 9, y: 30, width: 102, height: 34 } },
    {
      name: "Ctrl+Right, Ctrl+Shift+Down",
      keys: [["ArrowRight", { ctrl: true }], ["ArrowDown", { ctrl: true, shift: true }]],
      rect: { x: 10, y: 20, width: 103, height: 44 },
    },
  ] as { name: string; keys: [string, { ctrl?: boolean; shift?: boolean }][]; rect: typeof rect }[])(
    "$name moves the box, holds the picture's actions and grabs the new place on Enter",
    async ({ keys, rect: moved }) => {
      const { bridge } = await grabbed([10, 20], [111, 53]);
      for (const [name, mods] of keys) press(name, mods);
      expect(styleOf($(".selection-box"))).toBe(
        `left:${moved.x}px;top:${moved.y}px;width:${moved.width}px;height:${moved.height}px`,
      );
      const disabled = Array.from(app().querySelectorAll<HTMLButtonElement>(".preview-actions button:disabled")).map((b) => b.id);
      expect(disabled).toEqual(["upload-default", "upload-url", "upload-markdown", "save-local", "copy-image"]);
      expect(texts(".preview-status")).toEqual(["选区已移动，按 Enter 重新截取"]);
      expect(bridge.log).toEqual([]);
      press("Enter");
      await settle();
      expect(bridge.log).toEqual([{ cmd: "complete_capture_selection", args: { rect: moved } }]);
      expect(app().querySelectorAll(".preview-actions button:disabled")).toHaveLength(0);
      expect($(".preview-status")).toBeNull();
    },
  );

  it("gives the actions back when the box returns to what was grabbed", async () => {
    const { bridge } = await grabbed([10, 20], [111, 53]);
    press("ArrowLeft");
    press("ArrowRight");
    expect(app().querySelectorAll(".preview-actions button:disabled")).toHaveLength(0);
    press("Enter");
    await settle();
    expect(bridge.log).toEqual([]);
  });

  it("burns the marks into the grab of the moved selection, where they were on the screen", async () => {
    const { bridge } = await grabbed([10, 20], [111, 53]);
    press("b");
    dragOn(".selection-box", [20, 30], [40, 45]);
    await settle();
    expect(bridge.argsOf("apply_capture_marks")).toEqual({
      marks: [{ tool: "box", x: 10, y: 10, width: 21, height: 16, color: "#e53935" }],
    });
    bridge.log.length = 0;
    press("ArrowRight", { shift: true });
    press("Enter");
    await settle();
    expect(bridge.log).toEqual([
      { cmd: "complete_capture_selection", args: { rect: { x: 20, y: 20, width: 102, height: 34 } } },
      { cmd: "apply_capture_marks", args: { marks: [{ tool: "box", x: 0, y: 10, width: 21, height: 16, color: "#e53935" }] } },
    ]);
    expect($(".marked-image")?.getAttribute("src")).toBe(markedPreview([{ tool: "box", x: 0, y: 10, width: 21, height: 16, color: "#e53935" }]).dataUrl);
  });

  it("keeps the moved box and shows why when the grab fails", async () => {
    const { bridge } = await grabbed([10, 20], [111, 53]);
    bridge.fail("complete_capture_selection", "Unable to capture monitor.");
    press("ArrowDown");
    press("Enter");
    await settle();
    expect(texts(".preview-status.error")).toEqual(["没能截取选区：Unable to capture monitor."]);
    expect(styleOf($(".selection-box"))).toBe("left:10px;top:21px;width:102px;height:34px");
  });
});
