import { beforeEach, describe, expect, it } from "vitest";
import { start } from "../src/app";
import { detectMac } from "../src/state";
import { $, app, boot, deferred, doc, FakeBridge, resetDocument, settle, win } from "./fake-bridge";

beforeEach(resetDocument);

describe("boot", () => {
  it.each([
    {
      label: "main",
      order: ["get_settings", "has_api_token", "list_images", "listen:capture://preview-ready"],
      captureMode: false,
      view: ".settings-card",
    },
    {
      label: "capture",
      order: ["get_settings", "has_api_token", "listen:capture://started", "listen:capture://preview-ready"],
      captureMode: true,
      view: ".capture-root",
    },
  ])("in the $label window runs in order and shows its view", async ({ label, order, captureMode, view }) => {
    const bridge = new FakeBridge(label);
    await start(bridge, doc());
    expect(bridge.commands()).toEqual(order);
    expect(doc().documentElement.classList.contains("capture-mode")).toBe(captureMode);
    expect(doc().body.classList.contains("capture-mode")).toBe(captureMode);
    expect($(view)).not.toBeNull();
  });

  it("treats only the exact label 'capture' as the overlay", async () => {
    await start(new FakeBridge("Capture"), doc());
    expect($(".settings-card")).not.toBeNull();
    expect(doc().documentElement.classList.contains("capture-mode")).toBe(false);
  });

  it("renders only once the subscriptions are in place", async () => {
    const bridge = new FakeBridge("capture");
    const gate = deferred();
    bridge.listenGate = gate.promise;
    const booted = start(bridge, doc());
    await settle();
    expect(doc().documentElement.classList.contains("capture-mode")).toBe(true);
    expect(app().innerHTML).toBe("");
    gate.resolve(undefined);
    await booted;
    expect(bridge.listening("capture://started")).toBe(true);
    expect($(".capture-root")).not.toBeNull();
  });

  it.each(["main", "capture"])("leaves the %s window empty when get_settings fails", async (label) => {
    const bridge = new FakeBridge(label).fail("get_settings", "Unable to read settings file.");
    await expect(start(bridge, doc())).rejects.toBe("Unable to read settings file.");
    expect(bridge.commands()).toEqual(["get_settings"]);
    expect(app().innerHTML).toBe("");
    expect(doc().documentElement.classList.contains("capture-mode")).toBe(false);
  });

  it("stops when has_api_token fails", async () => {
    const bridge = new FakeBridge("main").fail("has_api_token", "Unable to read API token: locked");
    await expect(start(bridge, doc())).rejects.toBe("Unable to read API token: locked");
    expect(bridge.commands()).toEqual(["get_settings", "has_api_token"]);
    expect(app().innerHTML).toBe("");
  });

  it("shows a failing first refresh in the main window's error line", async () => {
    const bridge = new FakeBridge("main").fail("list_images", "Request failed: connection refused");
    await start(bridge, doc());
    expect($(".status.error")?.textContent).toBe("Request failed: connection refused");
  });

  it("throws before calling the core when the root is missing", () => {
    doc().body.innerHTML = "";
    const bridge = new FakeBridge("main");
    expect(() => start(bridge, doc())).toThrow("App root not found.");
    expect(bridge.log).toEqual([]);
  });
});

describe("detectMac", () => {
  it.each([
    { userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", platform: "", mac: true },
    { userAgent: "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", platform: "", mac: true },
    { userAgent: "mozilla/5.0 (ipad; cpu os 17_0)", platform: "", mac: true },
    { userAgent: "Mozilla/5.0 (X11; Linux x86_64)", platform: "MacIntel", mac: true },
    { userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", platform: "Linux x86_64", mac: false },
    { userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Edg/120.0", platform: "Win32", mac: false },
  ])("$userAgent / $platform -> $mac", ({ userAgent, platform, mac }) => {
    expect(detectMac({ userAgent, platform })).toBe(mac);
  });
});

describe("overlay leaving the screen", () => {
  it("takes the old picture off the screen until the next one is drawn", async () => {
    resetDocument();
    const { bridge } = await boot("capture");
    bridge.emit("capture://started", { background: { dataUrl: "data:image/png;base64,AAAA", width: 4, height: 4 } });
    await settle();
    Object.defineProperty(doc(), "visibilityState", { value: "hidden", configurable: true });
    doc().dispatchEvent(new (win().Event)("visibilitychange"));
    expect($("img.capture-backdrop")?.style.visibility).toBe("hidden");
    Object.defineProperty(doc(), "visibilityState", { value: "visible", configurable: true });
    bridge.emit("capture://started", { background: { dataUrl: "data:image/png;base64,AAAA", width: 4, height: 4 } });
    await settle();
    expect($("img.capture-backdrop")?.style.visibility).toBe("");
  });
});

describe("overlay session facts", () => {
  it("takes the settings and token saved since start-up into each new session", async () => {
    resetDocument();
    const { bridge } = await boot("capture");
    bridge.answer("get_settings", { apiBaseUrl: "https://new.example", publicBaseUrl: "https://p.example",
      shortcut: "Ctrl+Shift+4", defaultCopyFormat: "markdown" });
    bridge.answer("has_api_token", true);
    bridge.answer("complete_capture_selection", { dataUrl: "data:image/png;base64,AAAA", width: 4, height: 4 });
    bridge.emit("capture://started", { background: { dataUrl: "data:image/png;base64,BBBB", width: 8, height: 8 } });
    await settle();
    const page = doc();
    // Put the panel on screen the way a finished selection does.
    bridge.emit("capture://preview-ready", { dataUrl: "data:image/png;base64,AAAA", width: 4, height: 4 });
    await settle();
    const meta = Array.from(page.querySelectorAll(".preview-meta > *")).map((e) => e.textContent);
    expect(meta).toContain("https://new.example");
    expect(meta).toContain("Token 已配置");
    expect(page.querySelector(".preview-subtitle")?.textContent).toContain("Markdown");
  });
});
