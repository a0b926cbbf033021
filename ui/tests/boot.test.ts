import { beforeEach, describe, expect, it } from "vitest";
import { start } from "../src/app";
import { detectMac, detectPlatform } from "../src/state";
import { $, app, boot, click, deferred, doc, FakeBridge, resetDocument, setNavigator, settle, texts, win } from "./fake-bridge";

beforeEach(resetDocument);

describe("boot", () => {
  it.each([
    {
      label: "main",
      token: true,
      order: [
        "get_settings",
        "has_api_token",
        "list_images",
        "get_settings_problem",
        "get_shortcut_error",
        "get_shortcut_binding",
        "listen:uploads://changed",
        "listen:app://notice",
        "listen:capture://preview-ready",
        "listen:capture://progress",
      ],
      captureMode: false,
      view: ".settings-card",
    },
    {
      label: "main",
      token: false,
      order: [
        "get_settings",
        "has_api_token",
        "get_settings_problem",
        "get_shortcut_error",
        "get_shortcut_binding",
        "listen:uploads://changed",
        "listen:app://notice",
        "listen:capture://preview-ready",
        "listen:capture://progress",
      ],
      captureMode: false,
      view: ".settings-card",
    },
    {
      label: "capture",
      token: true,
      order: [
        "get_settings",
        "has_api_token",
        "listen:capture://started",
        "listen:capture://preview-ready",
        "listen:capture://selection",
        "listen:capture://progress",
      ],
      captureMode: true,
      view: ".capture-root",
    },
  ])("in the $label window (token $token) runs in order and shows its view", async ({ label, token, order, captureMode, view }) => {
    const bridge = new FakeBridge(label).answer("has_api_token", token);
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

  // No keyring on the bus: the main window still shows its settings, saying why, and the overlay works.
  it.each(["main", "capture"])("shows the %s window when the keyring cannot be asked", async (label) => {
    const failure = "Couldn't access platform secure storage: The name org.freedesktop.secrets was not provided";
    const bridge = new FakeBridge(label).fail("has_api_token", failure);
    await start(bridge, doc());
    await settle();
    expect(app().innerHTML).not.toBe("");
    expect(bridge.commands()).not.toContain("list_images");
    if (label === "main") {
      expect($("#api-token")).not.toBeNull();
      expect($(".status.error")?.textContent).toBe(failure);
    }
  });

  it("shows a failing first refresh in the main window's error line", async () => {
    const bridge = new FakeBridge("main").answer("has_api_token", true).fail("list_images", "Request failed: connection refused");
    await start(bridge, doc());
    await settle();
    expect($(".status.error")?.textContent).toBe("无法读取最近上传：Request failed: connection refused");
  });

  it("shows the main window while the first listing hangs, and lets the user stop it", async () => {
    const bridge = new FakeBridge("main").answer("has_api_token", true);
    const listing = bridge.hold("list_images");
    await start(bridge, doc());
    expect($(".settings-card")).not.toBeNull();
    expect(texts(".history-busy")).toEqual(["正在和图床通信…"]);
    click("#cancel-history");
    await settle();
    expect(bridge.commands()).toContain("cancel_image_requests");
    listing.reject("Request cancelled.");
    await settle();
    expect($(".status.error")).toBeNull();
    expect(texts(".status.success")).toEqual(["已停止对图床的请求。"]);
    expect($("#cancel-history")).toBeNull();
  });

  it("throws before calling the core when the root is missing", () => {
    doc().body.innerHTML = "";
    const bridge = new FakeBridge("main");
    expect(() => start(bridge, doc())).toThrow("App root not found.");
    expect(bridge.log).toEqual([]);
  });
});

describe("language", () => {
  it.each([
    { language: "zh-CN", lang: "zh-CN", heading: "截图后直接发链接", help: "拖动鼠标选区截图，按 Esc 取消" },
    { language: "zh-TW", lang: "zh-CN", heading: "截图后直接发链接", help: "拖动鼠标选区截图，按 Esc 取消" },
    { language: "zh", lang: "zh-CN", heading: "截图后直接发链接", help: "拖动鼠标选区截图，按 Esc 取消" },
    { language: "en-US", lang: "en", heading: "Capture, then share the link", help: "Drag to select an area, press Esc to cancel" },
    { language: "de-DE", lang: "en", heading: "Capture, then share the link", help: "Drag to select an area, press Esc to cancel" },
    { language: "", lang: "en", heading: "Capture, then share the link", help: "Drag to select an area, press Esc to cancel" },
  ])("$language speaks $lang in both windows", async ({ language, lang, heading, help }) => {
    setNavigator({ language });
    await boot("main");
    expect(doc().documentElement.lang).toBe(lang);
    expect($(".hero h1")?.textContent).toBe(heading);
    resetDocument();
    setNavigator({ language });
    const { bridge } = await boot("capture");
    bridge.emit("capture://started", { background: { dataUrl: "data:image/png;base64,AAAA", width: 4, height: 4 } });
    expect($(".capture-help")?.textContent).toBe(help);
  });

  it("shows no text in English that is missing or left in Chinese", async () => {
    setNavigator({ language: "en-GB" });
    const { bridge } = await boot("main", (b) => {
      b.answer("has_api_token", true);
      b.answer("list_images", { items: [{ key: "k.png", url: "https://img.example.test/k.png", size: 1, uploadedAt: "2024-05-01T08:30:00Z" }] });
    });
    bridge.emit("capture://preview-ready", { dataUrl: "data:image/png;base64,AAAA", width: 4, height: 4 });
    const shown = app().textContent + Array.from(app().querySelectorAll("[placeholder]")).map((e) => e.getAttribute("placeholder")).join("");
    expect(shown).not.toMatch(/[\u3000-\u9fff\uff00-\uffef]/);
    expect(shown).not.toMatch(/\{\w+\}/);
    expect(texts(".field small")[0]).toBe("The default shortcut on Linux is Ctrl+Shift+4.");
  });
});

describe("detectPlatform", () => {
  it.each([
    { userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)", platform: "Linux x86_64", name: "Linux" },
    { userAgent: "Mozilla/5.0 (X11; FreeBSD amd64) AppleWebKit/605.1.15", platform: "FreeBSD amd64", name: "Linux" },
    { userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0", platform: "Win32", name: "Windows" },
    { userAgent: "Mozilla/5.0 AppleWebKit/537.36", platform: "Win32", name: "Windows" },
    { userAgent: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15", platform: "MacIntel", name: "macOS" },
  ])("$userAgent / $platform -> $name", ({ userAgent, platform, name }) => {
    expect(detectPlatform({ userAgent, platform })).toBe(name);
  });

  it.each([
    { userAgent: "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15", hint: "Linux 默认快捷键是 Ctrl+Shift+4。", mode: "Linux 模式" },
    { userAgent: "Mozilla/5.0 (Windows NT 10.0; Win64; x64)", hint: "Windows 默认快捷键是 Ctrl+Shift+4。", mode: "Windows 模式" },
  ])("names $mode in the hint and the panel", async ({ userAgent, hint, mode }) => {
    setNavigator({ userAgent });
    const { bridge } = await boot("main");
    bridge.emit("capture://preview-ready", { dataUrl: "data:image/png;base64,AAAA", width: 4, height: 4 });
    expect(texts(".field small")[0]).toBe(hint);
    expect(texts(".preview-meta > span")[2]).toBe(mode);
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
