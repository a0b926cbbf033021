import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { COLORS } from "../src/marks";
import {
  $,
  app,
  boot,
  click,
  doc,
  dragOn,
  grabbed,
  key,
  markedPreview,
  overlaySession,
  press,
  PREVIEW,
  resetDocument,
  setNavigator,
  settle,
  texts,
  win,
  type OverlayScreen,
  styleOf,
  styleAttributeWrites,
} from "./fake-bridge";

beforeEach(resetDocument);

const last = <T>(list: T[]): T | undefined => list[list.length - 1];

// The selection grabbed in most tests: physical (10, 20), 102 x 34, one to one.
const REGION_DRAG: [[number, number], [number, number]] = [
  [10, 20],
  [111, 53],
];

function applied(bridge: { log: { cmd: string; args?: Record<string, unknown> }[] }): unknown[][] {
  return bridge.log.filter((call) => call.cmd === "apply_capture_marks").map((call) => call.args?.marks as unknown[]);
}

function pressed(selector: string): string[] {
  return Array.from(app().querySelectorAll<HTMLElement>(selector))
    .filter((element) => element.getAttribute("aria-pressed") === "true")
    .map((element) => element.dataset.tool ?? element.dataset.color ?? "");
}

describe("mark toolbar", () => {
  it("offers the tools with their keys, the colours, and undo and redo on the overlay's panel", async () => {
    await grabbed(...REGION_DRAG);
    const tools = Array.from(app().querySelectorAll<HTMLElement>(".preview-shell .mark-tool"));
    expect(tools.map((tool) => [tool.dataset.tool, tool.textContent, tool.title])).toEqual([
      ["pixelate", "马赛克P", "马赛克（快捷键 P）"],
      ["box", "色块B", "色块（快捷键 B）"],
      ["rect", "方框R", "方框（快捷键 R）"],
      ["arrow", "箭头A", "箭头（快捷键 A）"],
      ["text", "文字T", "文字（快捷键 T）"],
      ["highlight", "荧光笔H", "荧光笔（快捷键 H）"],
    ]);
    expect(Array.from(app().querySelectorAll<HTMLElement>(".mark-color")).map((c) => c.title)).toEqual([
      "红色",
      "黄色",
      "绿色",
      "蓝色",
      "黑色",
      "白色",
    ]);
    // Each swatch shows its own colour, from the style sheet: the toolbar is rendered anew many times
    // a capture, and WebKit keeps memory for every style attribute it parses in markup.
    const style = doc().createElement("style");
    style.textContent = readFileSync(resolve(__dirname, "../src/style.css"), "utf8");
    doc().head.appendChild(style);
    const rgb = (hex: string) => `rgb(${[1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16)).join(", ")})`;
    const swatches = Array.from(app().querySelectorAll<HTMLElement>(".mark-color"));
    expect(swatches.map((swatch) => swatch.dataset.color)).toEqual([...COLORS]);
    for (const swatch of swatches) {
      expect(doc().defaultView!.getComputedStyle(swatch).backgroundColor).toBe(rgb(swatch.dataset.color ?? ""));
    }
    expect(app().querySelectorAll(".mark-toolbar [style]")).toHaveLength(0);
    expect(pressed(".mark-tool")).toEqual([]);
    expect(pressed(".mark-color")).toEqual(["#e53935"]);
    expect(texts("#mark-undo, #mark-redo")).toEqual(["撤销", "重做"]);
    expect(($("#mark-undo") as HTMLButtonElement).disabled).toBe(true);
    expect(($("#mark-redo") as HTMLButtonElement).disabled).toBe(true);
  });

  it.each([
    { name: "the main window", open: async () => (await boot("main")).bridge.emit("capture://preview-ready", PREVIEW) },
    {
      name: "an overlay that got a picture without a selection",
      open: async () => (await overlaySession()).bridge.emit("capture://preview-ready", PREVIEW),
    },
  ])("is not offered in $name, which has no selection to draw on", async ({ open }) => {
    await open();
    expect($(".preview-image")).not.toBeNull();
    expect($(".mark-toolbar")).toBeNull();
    expect($("#copy-image")).not.toBeNull();
  });

  it.each([
    { keys: ["p"], tool: ["pixelate"] },
    { keys: ["b"], tool: ["box"] },
    { keys: ["R"], tool: [] },
    { keys: ["r"], tool: ["rect"] },
    { keys: ["a"], tool: ["arrow"] },
    { keys: ["t"], tool: ["text"] },
    { keys: ["h"], tool: ["highlight"] },
    { keys: ["p", "h"], tool: ["highlight"] },
    { keys: ["p", "p"], tool: [] },
  ])("keys $keys choose $tool", async ({ keys, tool }) => {
    await grabbed(...REGION_DRAG);
    // A capital letter comes with Shift, which is no tool key.
    for (const name of keys) press(name, { shift: name !== name.toLowerCase() });
    expect(pressed(".mark-tool")).toEqual(tool);
  });

  // On a Russian layout the keys give Cyrillic letters; the physical key counts there, and a
  // Latin layout's own letter counts where it gives one (AZERTY's A is the arrow, whatever its place).
  it.each([
    { key: "и", code: "KeyB", tool: ["box"] },
    { key: "з", code: "KeyP", tool: ["pixelate"] },
    { key: "a", code: "KeyQ", tool: ["arrow"] },
  ])("the key $key on $code chooses $tool", async ({ key, code, tool }) => {
    await grabbed(...REGION_DRAG);
    press(key, { code });
    expect(pressed(".mark-tool")).toEqual(tool);
  });

  it("leaves tool keys to a focused text field and to shortcuts with Ctrl", async () => {
    await grabbed(...REGION_DRAG);
    press("p", { ctrl: true });
    expect(pressed(".mark-tool")).toEqual([]);
    press("t");
    dragOn(".selection-box", [30, 30], [30, 30]);
    const input = $("input.mark-text") as HTMLInputElement;
    expect(doc().activeElement).toBe(input);
    input.dispatchEvent(new (win().KeyboardEvent)("keydown", { key: "p", bubbles: true }));
    expect(pressed(".mark-tool")).toEqual(["text"]);
  });

  it("chooses tools and colours by button", async () => {
    await grabbed(...REGION_DRAG);
    click('[data-tool="arrow"]');
    click('[data-color="#1e88e5"]');
    expect(pressed(".mark-tool")).toEqual(["arrow"]);
    expect(pressed(".mark-color")).toEqual(["#1e88e5"]);
  });
});

describe("drawing marks", () => {
  const HIDPI: OverlayScreen = { picture: { width: 3840, height: 2160 }, viewport: { width: 1920, height: 1080 }, ratio: 2 };

  it.each([
    {
      name: "pixelate at scale 1",
      screen: {},
      tool: "p",
      drag: [[20, 30], [60, 50]],
      mark: { tool: "pixelate", x: 10, y: 10, width: 41, height: 21, block: 10 },
    },
    {
      // The selection is physical (20, 40) and up; CSS (30, 30) is physical (60, 60).
      name: "pixelate at scale 2",
      screen: HIDPI,
      tool: "p",
      drag: [[30, 30], [60, 45]],
      mark: { tool: "pixelate", x: 40, y: 20, width: 61, height: 31, block: 20 },
    },
    {
      name: "a box dragged up and left",
      screen: {},
      tool: "b",
      drag: [[60, 50], [20, 30]],
      mark: { tool: "box", x: 10, y: 10, width: 41, height: 21, color: "#e53935" },
    },
    {
      name: "an outline at scale 2",
      screen: HIDPI,
      tool: "r",
      drag: [[30, 30], [60, 45]],
      mark: { tool: "rect", x: 40, y: 20, width: 61, height: 31, color: "#e53935", lineWidth: 6 },
    },
    {
      name: "an arrow reaching out of the selection",
      screen: {},
      tool: "a",
      drag: [[20, 30], [200, 10]],
      mark: { tool: "arrow", x1: 10, y1: 10, x2: 190, y2: -10, color: "#e53935", lineWidth: 3 },
    },
    {
      name: "a highlight",
      screen: {},
      tool: "h",
      drag: [[20, 30], [60, 40]],
      mark: { tool: "highlight", x: 10, y: 10, width: 41, height: 11, color: "#e53935" },
    },
  ] as { name: string; screen: OverlayScreen; tool: string; drag: [number, number][]; mark: object }[])(
    "sends $name relative to the capture, in physical pixels",
    async ({ screen, tool, drag, mark }) => {
      const { bridge } = await grabbed(...REGION_DRAG, screen);
      press(tool);
      dragOn(".selection-box", drag[0], drag[1]);
      await settle();
      expect(bridge.log).toEqual([{ cmd: "apply_capture_marks", args: { marks: [mark] } }]);
    },
  );

  it("shows a live outline while dragging, then the marked picture over the selection and in the panel", async () => {
    const { bridge } = await grabbed(...REGION_DRAG);
    press("b");
    const box = $(".selection-box")!;
    const event = (type: string, x: number, y: number) =>
      new (win().MouseEvent)(type, { clientX: x, clientY: y, bubbles: true, cancelable: true });
    box.dispatchEvent(event("mousedown", 20, 30));
    // Restyled on every move: through the style object, not a style attribute (see setStyle).
    expect(await styleAttributeWrites(() => win().dispatchEvent(event("mousemove", 60, 50)))).toEqual([]);
    expect(styleOf($(".mark-draft.box"))).toBe("left:20px;top:30px;width:41px;height:21px;color:rgb(229, 57, 53)");
    expect(bridge.log).toEqual([]);
    win().dispatchEvent(event("mouseup", 60, 50));
    await settle();
    expect($(".mark-draft")).toBeNull();
    const marked = markedPreview(applied(bridge)[0]);
    // One picture pixel on each screen pixel, right over the grabbed area.
    expect($(".marked-image")?.getAttribute("src")).toBe(marked.dataUrl);
    expect(styleOf($(".marked-image"))).toBe(`left:10px;top:20px;width:${PREVIEW.width}px;height:${PREVIEW.height}px`);
    expect($(".preview-image")?.getAttribute("src")).toBe(marked.dataUrl);
  });

  it.each([
    { name: "with no tool chosen", tool: null, drag: [[20, 30], [60, 50]] },
    { name: "a click of a pixelate", tool: "p", drag: [[20, 30], [20, 30]] },
    { name: "a short arrow", tool: "a", drag: [[20, 30], [22, 31]] },
  ] as { name: string; tool: string | null; drag: [number, number][] }[])("draws nothing $name", async ({ tool, drag }) => {
    const { bridge } = await grabbed(...REGION_DRAG);
    if (tool) press(tool);
    dragOn(".selection-box", drag[0], drag[1]);
    await settle();
    expect(bridge.log).toEqual([]);
  });

  it("does not draw on a moved selection that is not grabbed yet", async () => {
    const { bridge } = await grabbed(...REGION_DRAG);
    press("b");
    press("ArrowRight");
    dragOn(".selection-box", [20, 30], [60, 50]);
    await settle();
    expect(bridge.log).toEqual([]);
  });

  it("places text where clicked; Enter keeps it, Escape drops only the text", async () => {
    const { bridge } = await grabbed(...REGION_DRAG);
    click('[data-color="#fdd835"]');
    press("t");
    dragOn(".selection-box", [40, 30], [40, 30]);
    let input = $("input.mark-text") as HTMLInputElement;
    expect(styleOf(input)).toBe("left:40px;top:30px;font-size:20px;color:rgb(253, 216, 53)");
    input.value = "user@example.com";
    input.dispatchEvent(new (win().Event)("input", { bubbles: true }));
    input.dispatchEvent(new (win().KeyboardEvent)("keydown", { key: "Enter", bubbles: true, cancelable: true }));
    await settle();
    expect(applied(bridge)).toEqual([[{ tool: "text", x: 30, y: 10, text: "user@example.com", color: "#fdd835", fontSize: 20 }]]);
    expect($("input.mark-text")).toBeNull();
    dragOn(".selection-box", [50, 40], [50, 40]);
    input = $("input.mark-text") as HTMLInputElement;
    input.value = "gone";
    input.dispatchEvent(new (win().Event)("input", { bubbles: true }));
    input.dispatchEvent(new (win().KeyboardEvent)("keydown", { key: "Escape", bubbles: true, cancelable: true }));
    await settle();
    expect($("input.mark-text")).toBeNull();
    expect(bridge.commands()).toEqual(["apply_capture_marks"]);
    key("Escape");
    await settle();
    expect(bridge.commands()).toEqual(["apply_capture_marks", "close_capture_overlay"]);
  });

  it("keeps a text being typed across a render", async () => {
    const { bridge } = await grabbed(...REGION_DRAG);
    press("t");
    dragOn(".selection-box", [40, 30], [40, 30]);
    const input = $("input.mark-text") as HTMLInputElement;
    input.value = "half";
    input.dispatchEvent(new (win().Event)("input", { bubbles: true }));
    bridge.emit("capture://progress", { sent: 1, total: 2 });
    click('[data-color="#43a047"]');
    const again = $("input.mark-text") as HTMLInputElement;
    expect(again.value).toBe("half");
    expect(doc().activeElement).toBe(again);
  });
});

describe("undo and redo", () => {
  async function twoMarks() {
    const booted = await grabbed(...REGION_DRAG);
    press("b");
    dragOn(".selection-box", [20, 30], [30, 40]);
    await settle();
    press("p");
    dragOn(".selection-box", [40, 30], [60, 50]);
    await settle();
    booted.bridge.log.length = 0;
    return booted;
  }
  const FIRST = { tool: "box", x: 10, y: 10, width: 11, height: 11, color: "#e53935" };
  const SECOND = { tool: "pixelate", x: 30, y: 10, width: 21, height: 21, block: 10 };

  it.each([
    { name: "Ctrl+Z", steps: [["z", { ctrl: true }]], lists: [[FIRST]] },
    { name: "Ctrl+Z twice", steps: [["z", { ctrl: true }], ["z", { ctrl: true }]], lists: [[FIRST], []] },
    { name: "more undo than marks", steps: [["z", { ctrl: true }], ["z", { ctrl: true }], ["z", { ctrl: true }]], lists: [[FIRST], []] },
    { name: "Ctrl+Z, Ctrl+Shift+Z", steps: [["z", { ctrl: true }], ["Z", { ctrl: true, shift: true }]], lists: [[FIRST], [FIRST, SECOND]] },
    { name: "Ctrl+Z, Ctrl+Y", steps: [["z", { ctrl: true }], ["y", { ctrl: true }]], lists: [[FIRST], [FIRST, SECOND]] },
    { name: "redo with nothing undone", steps: [["y", { ctrl: true }]], lists: [] },
    { name: "the buttons", steps: [["#mark-undo"], ["#mark-undo"], ["#mark-redo"]], lists: [[FIRST], [], [FIRST]] },
  ] as { name: string; steps: [string, { ctrl?: boolean; shift?: boolean }?][]; lists: unknown[][] }[])(
    "$name sends the lists $lists",
    async ({ steps, lists }) => {
      const { bridge } = await twoMarks();
      for (const [name, mods] of steps) {
        if (name.startsWith("#")) click(name);
        else press(name, mods);
        await settle();
      }
      expect(applied(bridge)).toEqual(lists);
    },
  );

  it("restores the unmarked picture when the last mark is undone, and a new mark ends redo", async () => {
    const { bridge } = await twoMarks();
    press("z", { ctrl: true });
    press("z", { ctrl: true });
    await settle();
    expect($(".marked-image")).toBeNull();
    expect($(".preview-image")?.getAttribute("src")).toBe(markedPreview([]).dataUrl);
    expect(($("#mark-redo") as HTMLButtonElement).disabled).toBe(false);
    dragOn(".selection-box", [20, 30], [30, 40]);
    await settle();
    expect(($("#mark-redo") as HTMLButtonElement).disabled).toBe(true);
    press("y", { ctrl: true });
    await settle();
    expect(last(applied(bridge))).toEqual([{ ...SECOND, x: 10, width: 11, height: 11 }]);
  });

  it("shows only the answer to the latest change, whatever order the answers come in", async () => {
    const { bridge } = await grabbed(...REGION_DRAG);
    const [first, second] = bridge.holdEach("apply_capture_marks", 2);
    press("b");
    dragOn(".selection-box", [20, 30], [30, 40]);
    await settle();
    // The picture is about to change: what uses it waits.
    expect(($("#upload-default") as HTMLButtonElement).disabled).toBe(true);
    expect(($("#copy-image") as HTMLButtonElement).disabled).toBe(true);
    dragOn(".selection-box", [40, 30], [60, 50]);
    await settle();
    second.resolve(markedPreview(["second"]));
    await settle();
    first.resolve(markedPreview(["first"]));
    await settle();
    expect($(".preview-image")?.getAttribute("src")).toBe(markedPreview(["second"]).dataUrl);
    expect($(".marked-image")?.getAttribute("src")).toBe(markedPreview(["second"]).dataUrl);
    expect(($("#upload-default") as HTMLButtonElement).disabled).toBe(false);
  });

  it("shows a failure in the panel's error line and keeps the picture", async () => {
    const { bridge } = await grabbed(...REGION_DRAG, {}, (b) => b.fail("apply_capture_marks", "marks[0].width must be positive"));
    press("b");
    dragOn(".selection-box", [20, 30], [30, 40]);
    await settle();
    expect(applied(bridge)).toHaveLength(1);
    expect(texts(".preview-status.error")).toEqual(["标注没有画上：marks[0].width must be positive"]);
    expect($(".preview-image")?.getAttribute("src")).toBe(PREVIEW.dataUrl);
    expect(($("#upload-default") as HTMLButtonElement).disabled).toBe(false);
  });

  it.each(["#retake", "#cancel-capture"])("%s leaves the next selection without marks", async (button) => {
    const { bridge } = await twoMarks();
    bridge.answer("clear_current_capture", null);
    click(button);
    await settle();
    bridge.emit("capture://started", { background: { dataUrl: PREVIEW.dataUrl, width: 1920, height: 1080 } });
    dragOn(".capture-root", [10, 20], [111, 53]);
    await settle();
    bridge.log.length = 0;
    expect(($("#mark-undo") as HTMLButtonElement).disabled).toBe(true);
    expect($(".marked-image")).toBeNull();
    expect(pressed(".mark-tool")).toEqual([]);
    press("z", { ctrl: true });
    await settle();
    expect(bridge.log).toEqual([]);
  });
});

describe("copy image", () => {
  it.each([
    { name: "the button", language: "zh-CN", act: () => click("#copy-image"), status: "已复制图片" },
    { name: "Ctrl+C", language: "en-US", act: () => press("c", { ctrl: true }), status: "Image copied" },
  ])("$name copies the capture and says so", async ({ language, act, status }) => {
    setNavigator({ language });
    const { bridge } = await grabbed(...REGION_DRAG);
    act();
    await settle();
    expect(bridge.log).toEqual([{ cmd: "copy_capture_image" }]);
    expect(texts(".preview-status")).toEqual([status]);
  });

  it("copies with Ctrl and the physical C key on a Cyrillic layout", async () => {
    const { bridge } = await grabbed(...REGION_DRAG);
    press("с", { ctrl: true, code: "KeyC" });
    await settle();
    expect(bridge.log).toEqual([{ cmd: "copy_capture_image" }]);
  });

  it("keeps the engine's Ctrl+C off the user's clipboard while nothing is grabbed", async () => {
    const { bridge } = await grabbed(...REGION_DRAG);
    click("#retake");
    await settle();
    const event = press("c", { ctrl: true });
    await settle();
    expect(event.defaultPrevented).toBe(true);
    expect(bridge.commands().filter((c) => c === "copy_capture_image")).toEqual([]);
  });

  it("shows why a copy failed", async () => {
    const { bridge } = await grabbed(...REGION_DRAG, {}, (b) => b.fail("copy_capture_image", "No capture is currently available."));
    press("c", { ctrl: true });
    await settle();
    expect(bridge.commands()).toEqual(["copy_capture_image"]);
    expect(texts(".preview-status.error")).toEqual(["没能复制到剪贴板：No capture is currently available."]);
  });

  it("copies from the main window's panel too", async () => {
    const { bridge } = await boot("main");
    bridge.emit("capture://preview-ready", PREVIEW);
    bridge.log.length = 0;
    click("#copy-image");
    await settle();
    expect(bridge.log).toEqual([{ cmd: "copy_capture_image" }]);
    expect(texts(".preview-status")).toEqual(["已复制图片"]);
  });
});

describe("a text mark while it is typed", () => {
  // The painter lays the text out in bold "Sans" from the mark's top-left corner, one line as high
  // as the font's own extent. The field it is typed in must draw it the same way: the same font and
  // weight, and nothing (padding, border, extra leading) between its corner and the text.
  it("draws the text with the painter's font, from the mark's corner", async () => {
    await grabbed(...REGION_DRAG);
    press("t");
    dragOn(".selection-box", [40, 40], [40, 40]);
    await settle();
    const style = doc().createElement("style");
    style.textContent = readFileSync(resolve(__dirname, "../src/style.css"), "utf8");
    doc().head.appendChild(style);
    const field = $("input.mark-text")!;
    const computed = win().getComputedStyle(field);
    expect({
      family: computed.fontFamily,
      weight: computed.fontWeight,
      style: computed.fontStyle,
      lineHeight: computed.lineHeight,
      padding: [computed.paddingTop, computed.paddingLeft],
      border: [computed.borderTopWidth, computed.borderLeftWidth],
    }).toEqual({
      family: "sans-serif",
      weight: "700",
      style: "normal",
      lineHeight: "normal",
      padding: ["0px", "0px"],
      border: ["0px", "0px"],
    });
  });
});
