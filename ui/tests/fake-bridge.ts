import { JSDOM } from "jsdom";
import type { Bridge } from "../src/bridge";
import { start } from "../src/app";
import type { Page } from "../src/page";

type Reply =
  | { ok: true; value: unknown }
  | { ok: false; message: string }
  | { held: Promise<unknown> }
  | { compute: (args: Record<string, unknown> | undefined) => unknown };

export interface Call {
  cmd: string;
  args?: Record<string, unknown>;
}

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

export const SETTINGS = {
  apiBaseUrl: "https://api.vorel.example",
  publicBaseUrl: "https://img.vorel.example",
  shortcut: "Ctrl+Shift+4",
  defaultCopyFormat: "url",
};

// Stands in for the program's injected runtime: records every call in order (subscriptions as
// "listen:<event>"), answers from scripted replies and rejects with a bare message string as the
// real one does.
export class FakeBridge implements Bridge {
  readonly log: Call[] = [];
  readonly dialogRequests: { defaultPath: string }[] = [];
  dialogAnswer: string | null = null;
  listenGate: Promise<unknown> = Promise.resolve();
  private readonly replies = new Map<string, Reply[]>();
  private readonly handlers = new Map<string, (payload: unknown) => void>();

  constructor(private readonly label: string) {
    this.answer("get_settings", SETTINGS);
    this.answer("has_api_token", false);
    this.answer("list_images", { items: [] });
    // The picture with its marks burned in: the data URL names the marks it holds.
    this.compute("apply_capture_marks", (args) => markedPreview((args?.marks as unknown[]) ?? []));
    this.answer("copy_capture_image", null);
  }

  // Answers every call from its arguments, as the core would.
  compute(cmd: string, reply: (args: Record<string, unknown> | undefined) => unknown): this {
    this.replies.set(cmd, [{ compute: reply }]);
    return this;
  }

  // One held reply per call, in the order the calls come; answer them in any order.
  holdEach<T = unknown>(cmd: string, count: number): Deferred<T>[] {
    const gates = Array.from({ length: count }, () => deferred<T>());
    this.replies.set(cmd, gates.map((gate) => ({ held: gate.promise })));
    return gates;
  }

  // Each call takes the next scripted reply; the last one stays for further calls.
  answer(cmd: string, ...values: unknown[]): this {
    this.replies.set(cmd, values.map((value) => ({ ok: true, value })));
    return this;
  }

  fail(cmd: string, message: string): this {
    this.replies.set(cmd, [{ ok: false, message }]);
    return this;
  }

  hold<T = unknown>(cmd: string): Deferred<T> {
    const gate = deferred<T>();
    this.replies.set(cmd, [{ held: gate.promise }]);
    return gate;
  }

  commands(): string[] {
    return this.log.map((call) => call.cmd);
  }

  argsOf(cmd: string): Record<string, unknown> | undefined {
    const calls = this.log.filter((call) => call.cmd === cmd);
    return calls[calls.length - 1]?.args;
  }

  invoke<T>(cmd: string, args?: Record<string, unknown>): Promise<T> {
    this.log.push(args === undefined ? { cmd } : { cmd, args });
    const queue = this.replies.get(cmd);
    const reply = queue && queue.length > 1 ? queue.shift()! : queue?.[0];
    if (!reply) return Promise.resolve(null as T);
    if ("held" in reply) return reply.held as Promise<T>;
    if ("compute" in reply) return Promise.resolve(reply.compute(args) as T);
    return reply.ok ? Promise.resolve(reply.value as T) : Promise.reject(reply.message);
  }

  async listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
    this.log.push({ cmd: `listen:${event}` });
    await this.listenGate;
    this.handlers.set(event, handler as (payload: unknown) => void);
    return () => this.handlers.delete(event);
  }

  listening(event: string): boolean {
    return this.handlers.has(event);
  }

  emit(event: string, payload: unknown): void {
    const handler = this.handlers.get(event);
    if (!handler) throw new Error(`nobody listens to ${event}`);
    handler(payload);
  }

  windowLabel(): string {
    return this.label;
  }

  saveDialog(options: { defaultPath: string }): Promise<string | null> {
    this.dialogRequests.push(options);
    return Promise.resolve(this.dialogAnswer);
  }
}

// Lets every pending reply and the renders behind it run, including work that
// waits a few turns for the page to paint.
export async function settle(): Promise<void> {
  for (let turn = 0; turn < 5; turn += 1) await new Promise((resolve) => setTimeout(resolve, 0));
  await new Promise((resolve) => setTimeout(resolve, 200));
}

// Every test gets a window of its own, so listeners and handlers of one page never reach another.
// The page speaks the desktop's language; tests read Chinese unless they choose otherwise.
let dom = newDom();

function newDom(): JSDOM {
  const fresh = new JSDOM(`<!doctype html><html><head></head><body><div id="app"></div></body></html>`);
  Object.defineProperty(fresh.window.navigator, "language", { value: "zh-CN", configurable: true });
  // jsdom has no 2D canvas; the magnifier then draws nothing, as in a browser without one.
  fresh.window.HTMLCanvasElement.prototype.getContext = (() => null) as never;
  return fresh;
}

// An element's inline style as written, whether it came in the markup or through the style object
// (which serialises it with spaces and a closing semicolon).
export function styleOf(element: Element | null | undefined): string | null {
  const style = element?.getAttribute("style");
  return style == null ? null : style.replace(/\s*([:;])\s*/g, "$1").replace(/;$/, "");
}

// The style attributes written while run runs, through setAttribute or in markup given to innerHTML.
// WebKit keeps memory for each one it parses, so inline styles go through the style object instead.
export async function styleAttributeWrites(run: () => unknown): Promise<string[]> {
  const proto = dom.window.Element.prototype;
  const original = proto.setAttribute;
  const inner = Object.getOwnPropertyDescriptor(proto, "innerHTML")!;
  const written: string[] = [];
  proto.setAttribute = function (this: Element, name: string, value: string) {
    if (name.toLowerCase() === "style") written.push(`${this.className}: ${value}`);
    return original.call(this, name, value);
  };
  Object.defineProperty(proto, "innerHTML", {
    ...inner,
    set(this: Element, markup: string) {
      for (const found of markup.matchAll(/<[^>]*\sstyle\s*=[^>]*>/gi)) written.push(found[0]);
      inner.set!.call(this, markup);
    },
  });
  try {
    await run();
  } finally {
    proto.setAttribute = original;
    Object.defineProperty(proto, "innerHTML", inner);
  }
  return written;
}

export function resetDocument(): void {
  dom = newDom();
}

export function setNavigator(fields: { language?: string; userAgent?: string; platform?: string }): void {
  for (const [name, value] of Object.entries(fields)) {
    Object.defineProperty(dom.window.navigator, name, { value, configurable: true });
  }
}

// The window's size in CSS pixels; the overlay's picture has it in physical pixels.
export function setViewport(width: number, height: number): void {
  Object.defineProperty(dom.window, "innerWidth", { value: width, configurable: true });
  Object.defineProperty(dom.window, "innerHeight", { value: height, configurable: true });
}

export function win(): Window & typeof globalThis {
  return dom.window as unknown as Window & typeof globalThis;
}

export function doc(): Document {
  return dom.window.document;
}

export function setDevicePixelRatio(ratio: number | undefined): void {
  Object.defineProperty(dom.window, "devicePixelRatio", { value: ratio, configurable: true });
}

export async function boot(label: "main" | "capture", script?: (bridge: FakeBridge) => void) {
  const bridge = new FakeBridge(label);
  script?.(bridge);
  const page: Page = await start(bridge, doc());
  bridge.log.length = 0;
  return { bridge, page };
}

export function app(): HTMLElement {
  return doc().getElementById("app")!;
}

export function $(selector: string): HTMLElement | null {
  return app().querySelector<HTMLElement>(selector);
}

export function texts(selector: string): string[] {
  return Array.from(app().querySelectorAll<HTMLElement>(selector)).map((element) => element.textContent ?? "");
}

export function click(selector: string): void {
  const element = $(selector);
  if (!element) throw new Error(`no element ${selector}`);
  element.click();
}

// Screen coordinates, where given, are the window system's logical pixels (the window sits at 0, 0).
export function mouse(
  type: "mousedown" | "mousemove" | "mouseup",
  x: number,
  y: number,
  screen?: { x: number; y: number },
): void {
  const target: EventTarget = type === "mousedown" ? $(".capture-root")! : win();
  const init = screen ? { screenX: screen.x, screenY: screen.y } : {};
  target.dispatchEvent(new (win().MouseEvent)(type, { clientX: x, clientY: y, bubbles: true, ...init }));
}

// As a user types: the value changes and the field says so.
export function type(id: string, value: string): void {
  const input = doc().getElementById(id) as HTMLInputElement | HTMLSelectElement;
  input.value = value;
  input.dispatchEvent(new (win().Event)(input.tagName === "SELECT" ? "change" : "input", { bubbles: true }));
}

export function key(name: string): void {
  win().dispatchEvent(new (win().KeyboardEvent)("keydown", { key: name }));
}

export function markedPreview(marks: unknown[]) {
  return { dataUrl: `data:image/png;base64,${btoa(JSON.stringify(marks))}`, width: PREVIEW.width, height: PREVIEW.height };
}

export const PREVIEW = { dataUrl: "data:image/png;base64,UFJFVklFVw==", width: 152, height: 50 };
export const DESKTOP = "data:image/png;base64,REVTS1RPUA==";

// code: the physical key, where the layout's character is not its Latin letter.
export function press(name: string, mods: { ctrl?: boolean; shift?: boolean; code?: string } = {}): KeyboardEvent {
  const event = new (win().KeyboardEvent)("keydown", { key: name, code: mods.code, ctrlKey: mods.ctrl, shiftKey: mods.shift, bubbles: true, cancelable: true });
  win().dispatchEvent(event);
  return event;
}

// Mouse events on a chosen element (press) and the window (move and release), as a user's drag.
export function dragOn(selector: string, from: [number, number], to: [number, number]): void {
  const target = $(selector);
  if (!target) throw new Error(`no element ${selector}`);
  const event = (type: string, [x, y]: [number, number]) =>
    new (win().MouseEvent)(type, { clientX: x, clientY: y, bubbles: true, cancelable: true });
  target.dispatchEvent(event("mousedown", from));
  win().dispatchEvent(event("mousemove", to));
  win().dispatchEvent(event("mouseup", to));
}

export interface OverlayScreen {
  picture?: { width: number; height: number };
  viewport?: { width: number; height: number };
  ratio?: number;
  monitors?: unknown;
  pointer?: { x: number; y: number } | null;
  windows?: unknown;
}

// The overlay with a capture started on a 1920 x 1080 desktop shown one to one unless told
// otherwise; the log starts empty.
export async function overlaySession(script?: (bridge: FakeBridge) => void, screen: OverlayScreen = {}) {
  const picture = screen.picture ?? { width: 1920, height: 1080 };
  const viewport = screen.viewport ?? picture;
  setViewport(viewport.width, viewport.height);
  setDevicePixelRatio(screen.ratio ?? 1);
  const booted = await boot("capture", script);
  const payload: Record<string, unknown> = { background: { dataUrl: DESKTOP, ...picture } };
  for (const name of ["monitors", "pointer", "windows"] as const) {
    if (screen[name] !== undefined) payload[name] = screen[name];
  }
  booted.bridge.emit("capture://started", payload);
  await settle();
  booted.bridge.log.length = 0;
  return booted;
}

// A drag grabbed on the overlay: the panel shows, the log starts empty.
export async function grabbed(from: [number, number], to: [number, number], screen: OverlayScreen = {}, script?: (bridge: FakeBridge) => void) {
  const booted = await overlaySession((b) => {
    b.answer("complete_capture_selection", PREVIEW);
    script?.(b);
  }, screen);
  mouse("mousedown", from[0], from[1]);
  mouse("mousemove", to[0], to[1]);
  mouse("mouseup", to[0], to[1]);
  await settle();
  booted.bridge.log.length = 0;
  return booted;
}
