import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { beforeEach, describe, expect, it } from "vitest";
import { start } from "../src/app";
import { escapeHtml } from "../src/escape";
import { $, app, boot, click, doc, FakeBridge, resetDocument, SETTINGS, settle, texts, type } from "./fake-bridge";

beforeEach(resetDocument);

function input(id: string): HTMLInputElement {
  return doc().getElementById(id) as HTMLInputElement;
}


describe("escapeHtml", () => {
  it.each([
    ["&", "&amp;"],
    ["<", "&lt;"],
    [">", "&gt;"],
    ['"', "&quot;"],
    ["'", "&#39;"],
    ["&amp;", "&amp;amp;"],
    [`<a href="x">Tom's & co</a>`, "&lt;a href=&quot;x&quot;&gt;Tom&#39;s &amp; co&lt;/a&gt;"],
  ])("%s -> %s", (text, escaped) => {
    expect(escapeHtml(text)).toBe(escaped);
  });

  it("shows settings and messages exactly as typed", async () => {
    const typed = `<b>"Tom's" &amp; co</b>`;
    await boot("main", (bridge) => {
      bridge.answer("get_settings", { ...SETTINGS, apiBaseUrl: typed, shortcut: typed });
      bridge.answer("list_images", { items: [] });
    });
    expect(input("api-base-url").value).toBe(typed);
    expect(input("shortcut").value).toBe(typed);
    expect(app().querySelector("b")).toBeNull();
  });
});

describe("settings view", () => {
  it("shows the fixed texts, the loaded settings and an empty history without a status block", async () => {
    await boot("main", (bridge) => bridge.answer("has_api_token", true));
    expect($(".eyebrow")?.textContent).toBe("Vorel Screenshot Flow");
    expect($(".hero h1")?.textContent).toBe("截图后直接发链接");
    expect($(".hero p")?.textContent).toBe(
      "这套桌面工具会把截图保留在内存里，然后一键上传到你自己的img.vorel.example图床，并自动复制链接。",
    );
    expect($(".hero p strong")?.textContent).toBe("img.vorel.example");
    expect(texts(".hero-actions button")).toEqual(["开始截图", "刷新最近上传"]);
    expect(texts(".field label")).toEqual(["API Base URL", "Public Base URL", "全局快捷键", "默认复制格式", "API Token"]);
    expect(texts(".field small")).toEqual([
      "Linux 默认快捷键是 Ctrl+Shift+4。",
      "令牌会写入系统安全存储，不会作为普通明文配置保存在项目里。",
    ]);
    expect(Array.from(app().querySelectorAll("label")).map((label) => label.htmlFor)).toEqual([
      "api-base-url",
      "public-base-url",
      "shortcut",
      "copy-format",
      "api-token",
    ]);
    // The default addresses stand as placeholders: the user types over nothing.
    expect([input("api-base-url").value, input("api-base-url").placeholder]).toEqual(["", SETTINGS.apiBaseUrl]);
    expect([input("public-base-url").value, input("public-base-url").placeholder]).toEqual(["", SETTINGS.publicBaseUrl]);
    expect(input("shortcut").value).toBe(SETTINGS.shortcut);
    expect(input("api-token").type).toBe("password");
    expect(input("api-token").placeholder).toBe("已配置，重新输入可覆盖");
    expect($(".field-full #api-token")).not.toBeNull();
    expect($("#save-settings")?.textContent).toBe("保存设置");
    expect($(".history-actions h2")?.textContent).toBe("最近上传");
    expect(texts(".history-list .status")).toEqual([
      "还没有上传记录。保存好 Token 后截图上传，或先点“刷新最近上传”。",
    ]);
    expect(app().querySelectorAll(".status")).toHaveLength(1);
    expect($(".main-preview-wrap")).toBeNull();
  });

  it("greets a newcomer without a token with the first step instead of a failed listing", async () => {
    const bridge = new FakeBridge("main").fail("list_images", "Unable to read API token: No matching entry found in secure storage");
    await start(bridge, doc());
    await settle();
    expect(bridge.commands()).not.toContain("list_images");
    expect(input("api-token").placeholder).toBe("请输入 API Token（不要加 Bearer）");
    expect($(".status.error")).toBeNull();
    expect(texts(".status.notice")).toEqual(["第一步：在下方填写 API Token 并保存设置，之后就可以截图上传、查看最近上传了。"]);
    // Refreshing without a token still only points at the first step.
    click("#refresh-history");
    await settle();
    expect($(".status.error")).toBeNull();
    expect($(".status.notice")).not.toBeNull();
    // Once a token is saved the notice gives way to the usual lines.
    type("api-token", "secret");
    click("#save-settings");
    await settle();
    expect($(".status.notice")).toBeNull();
    expect(texts(".status.success")).toEqual(["设置已保存。你现在可以直接用快捷键截图上传。"]);
  });

  it.each([
    { stored: "url", shown: "url" },
    { stored: "markdown", shown: "markdown" },
    { stored: "html", shown: "url" },
  ])("a stored copy format $stored selects $shown and is saved as $shown", async ({ stored, shown }) => {
    const { bridge } = await boot("main", (b) => b.answer("get_settings", { ...SETTINGS, defaultCopyFormat: stored }));
    expect((doc().getElementById("copy-format") as HTMLSelectElement).value).toBe(shown);
    click("#save-settings");
    await settle();
    expect(bridge.argsOf("save_settings")).toEqual({ settings: { ...SETTINGS, defaultCopyFormat: shown } });
  });
});

describe("save settings", () => {
  const typed = {
    apiBaseUrl: "  https://api.example.test/ \t",
    publicBaseUrl: "\u3000https://img.example.test\u00a0",
    shortcut: " Alt+Shift+S ",
  };
  const trimmed = {
    apiBaseUrl: "https://api.example.test/",
    publicBaseUrl: "https://img.example.test",
    shortcut: "Alt+Shift+S",
    defaultCopyFormat: "markdown",
  };

  function fillForm(token: string): void {
    type("api-base-url", typed.apiBaseUrl);
    type("public-base-url", typed.publicBaseUrl);
    type("shortcut", typed.shortcut);
    type("copy-format", "markdown");
    type("api-token", token);
  }

  it("sends trimmed values, then the trimmed token, and shows the saved values", async () => {
    const { bridge } = await boot("main");
    fillForm("  secret-token \n");
    click("#save-settings");
    await settle();
    expect(bridge.log).toEqual([
      { cmd: "save_settings", args: { settings: trimmed } },
      { cmd: "set_api_token", args: { token: "secret-token" } },
      { cmd: "get_shortcut_error" },
    ]);
    expect($(".status.success")?.textContent).toBe("设置已保存。你现在可以直接用快捷键截图上传。");
    expect(input("api-base-url").value).toBe(trimmed.apiBaseUrl);
    expect(input("shortcut").value).toBe(trimmed.shortcut);
    expect(input("api-token").value).toBe("");
    expect(input("api-token").placeholder).toBe("已配置，重新输入可覆盖");
  });

  // Start-up goes on when the saved shortcut cannot be bound: the window says so until a save mends it.
  it("shows why the shortcut does not work until a save makes it work", async () => {
    const message = "Unable to register global shortcut.";
    const { bridge } = await boot("main", (b) => b.answer("get_shortcut_error", message).fail("list_images", "offline"));
    expect($(".shortcut-problem")?.textContent).toBe(message);
    bridge.answer("get_shortcut_error", null);
    fillForm("");
    click("#save-settings");
    await settle();
    expect($(".shortcut-problem")).toBeNull();
    expect($(".status.success")).not.toBeNull();
  });

  // Wayland without a shortcut portal: the user binds our command in the desktop, which is no failure.
  it.each([
    { binding: "program", hint: "Linux 默认快捷键是 Ctrl+Shift+4。", kind: "error" },
    {
      binding: "desktop",
      hint: "这个桌面不让程序绑定全局快捷键：请在桌面的键盘设置里把命令 vorel-uploader --capture 绑定到一个按键。",
      kind: "notice",
    },
  ])("tells how the shortcut is bound where $binding binds it", async ({ binding, hint, kind }) => {
    const message = "Bind it in the desktop.";
    await boot("main", (b) => b.answer("get_shortcut_binding", binding).answer("get_shortcut_error", message));
    expect(doc().querySelector('label[for="shortcut"]')?.parentElement?.querySelector("small")?.textContent).toBe(hint);
    expect($(".shortcut-problem")?.className).toBe(`status ${kind} shortcut-problem`);
    expect(input("shortcut").value).toBe(SETTINGS.shortcut);
  });

  it.each(["", "  \t "])("sends no token for a token field of %j", async (token) => {
    const { bridge } = await boot("main");
    fillForm(token);
    click("#save-settings");
    await settle();
    expect(bridge.commands()).toEqual(["save_settings", "get_shortcut_error"]);
    expect(input("api-token").placeholder).toBe("请输入 API Token（不要加 Bearer）");
    expect($(".status.success")).not.toBeNull();
  });

  it.each([
    { failing: "save_settings", message: "Unable to write settings file.", sent: ["save_settings"] },
    {
      failing: "save_settings",
      message: "Invalid API base URL: expected an absolute http or https URL with a host.",
      sent: ["save_settings"],
    },
    {
      failing: "set_api_token",
      message: "Unable to save API token: The keyring is locked",
      sent: ["save_settings", "set_api_token"],
    },
  ])("shows a failing $failing and keeps everything typed", async ({ failing, message, sent }) => {
    const { bridge, page } = await boot("main", (b) => b.fail(failing, message));
    fillForm("secret-token");
    click("#save-settings");
    await settle();
    expect(bridge.commands()).toEqual(sent);
    const words = failing === "save_settings" ? "设置没有保存：" : "API Token 没有保存：";
    expect($(".status.error")?.textContent).toBe(words + message);
    expect($(".status.success")).toBeNull();
    expect(page.state.pageSettings).toEqual(SETTINGS);
    expect(formShown()).toEqual({ ...typed, defaultCopyFormat: "markdown", token: "secret-token" });
    expect(input("api-token").placeholder).toBe("请输入 API Token（不要加 Bearer）");
  });

  function formShown() {
    return {
      apiBaseUrl: input("api-base-url").value,
      publicBaseUrl: input("public-base-url").value,
      shortcut: input("shortcut").value,
      defaultCopyFormat: (doc().getElementById("copy-format") as HTMLSelectElement).value,
      token: input("api-token").value,
    };
  }

  it.each([
    { action: "refresh", run: () => click("#refresh-history") },
    { action: "copy", run: () => click("[data-copy-url]") },
    { action: "failed delete", run: () => click("[data-delete-key]") },
    { action: "new preview", run: (bridge: FakeBridge) => bridge.emit("capture://preview-ready", { dataUrl: "data:image/png;base64,AAAA", width: 1, height: 1 }) },
  ])("keeps typed settings through a $action", async ({ run }) => {
    const { bridge } = await boot("main", (b) => {
      b.answer("has_api_token", true);
      b.answer("list_images", { items: [{ key: "k.png", url: "https://img.example.test/k.png", size: 1, uploadedAt: "2024-05-01T08:30:00Z" }] });
      b.fail("delete_image", "Delete failed: 404 Not Found");
    });
    fillForm("  new-token ");
    run(bridge);
    await settle();
    expect(formShown()).toEqual({ ...typed, defaultCopyFormat: "markdown", token: "  new-token " });
    // Saving takes them, and the fields then show what was stored.
    click("#save-settings");
    await settle();
    expect(formShown()).toEqual({ ...trimmed, token: "" });
  });

  it.each([
    { hiddenBy: "closing the window", startCapture: false, kept: false },
    { hiddenBy: "a capture started here", startCapture: true, kept: true },
  ])("typed settings after $hiddenBy: kept $kept", async ({ startCapture, kept }) => {
    await boot("main");
    fillForm("tok");
    if (startCapture) click("#start-capture");
    await settle();
    Object.defineProperty(doc(), "visibilityState", { value: "hidden", configurable: true });
    doc().dispatchEvent(new (doc().defaultView!.Event)("visibilitychange"));
    Object.defineProperty(doc(), "visibilityState", { value: "visible", configurable: true });
    doc().dispatchEvent(new (doc().defaultView!.Event)("visibilitychange"));
    expect(formShown()).toEqual(
      kept ? { ...typed, defaultCopyFormat: "markdown", token: "tok" } : { ...SETTINGS, apiBaseUrl: "", publicBaseUrl: "", token: "" },
    );
  });
});

const tricky = `https://img.example.test/a?x=1&y="2"&z='3'<4>`;
const items = [
  { key: "one.png", url: tricky, width: 1, height: null, size: 10, uploadedAt: "2024-05-01T08:30:00Z" },
  { key: `<k&"'>`, url: "https://img.example.test/two.png", size: 20, uploadedAt: "2024-05-02T09:00:00Z" },
  { key: "three.png", url: "https://img.example.test/three.png", width: 640, height: 480, size: 30, uploadedAt: "2024-05-03T10:00:00Z" },
];

// Recent uploads are listed only once a token is configured.
function bootWithToken(script: (bridge: FakeBridge) => void) {
  return boot("main", (bridge) => {
    bridge.answer("has_api_token", true);
    script(bridge);
  });
}

describe("history", () => {
  it("lists every item with its size, question marks for missing sizes, and local times", async () => {
    await bootWithToken((bridge) => bridge.answer("list_images", { items }));
    const entries = Array.from(app().querySelectorAll(".history-list > article.history-item"));
    expect(entries).toHaveLength(3);
    expect(texts(".history-item h3")).toEqual(["one.png", `<k&"'>`, "three.png"]);
    expect(texts(".history-item p")).toEqual([
      tricky,
      `1 × ? · ${new Date(items[0].uploadedAt).toLocaleString()}`,
      "https://img.example.test/two.png",
      `? × ? · ${new Date(items[1].uploadedAt).toLocaleString()}`,
      "https://img.example.test/three.png",
      `640 × 480 · ${new Date(items[2].uploadedAt).toLocaleString()}`,
    ]);
    const image = entries[0].querySelector("img")!;
    expect(image.getAttribute("src")).toBe(tricky);
    expect(entries[1].querySelector("img")!.getAttribute("alt")).toBe(`<k&"'>`);
    expect(Array.from(entries[0].querySelectorAll(".history-actions button")).map((b) => [b.className, b.textContent])).toEqual([
      ["button-secondary", "复制 URL"],
      ["button-secondary", "复制 Markdown"],
      ["button-danger", "删除"],
    ]);
    // The listing at start is the program's own: it says nothing about itself.
    expect($(".status.success")).toBeNull();
  });

  it.each([
    { button: "[data-copy-url]", value: tricky, status: "链接已复制到剪贴板。" },
    { button: "[data-copy-md]", value: `![](${tricky})`, status: "Markdown 已复制到剪贴板。" },
  ])("$button copies the value as stored", async ({ button, value, status }) => {
    const { bridge } = await bootWithToken((b) => b.answer("list_images", { items }));
    click(button);
    await settle();
    expect(bridge.log).toEqual([{ cmd: "copy_text", args: { value } }]);
    expect($(".status.success")?.textContent).toBe(status);
  });

  it("reports a copy that failed", async () => {
    const { bridge } = await bootWithToken((b) => {
      b.answer("list_images", { items });
      b.fail("copy_text", "Unable to write to clipboard.");
    });
    click("[data-copy-url]");
    await settle();
    expect(bridge.commands()).toEqual(["copy_text"]);
    expect($(".status.error")?.textContent).toBe("没能复制到剪贴板：Unable to write to clipboard.");
  });

  it.each([
    { before: items, after: items.slice(1), status: "已刷新最近上传记录。", empty: false },
    { before: items.slice(0, 1), after: [], status: "图片已删除。", empty: true },
  ])("deleting leaves $after.length item(s) and ends with $status", async ({ before, after, status, empty }) => {
    const { bridge } = await bootWithToken((b) => b.answer("list_images", { items: before }, { items: after }));
    // The host cannot give an image back: the first click only asks.
    click("[data-delete-key]");
    await settle();
    expect(bridge.log).toEqual([]);
    expect($("[data-delete-key]")?.textContent).toBe("再点一次确认删除");
    click("[data-delete-key]");
    await settle();
    expect(bridge.log).toEqual([{ cmd: "delete_image", args: { key: "one.png" } }, { cmd: "list_images" }]);
    expect($(".status.success")?.textContent).toBe(status);
    expect(app().querySelectorAll(".history-item")).toHaveLength(after.length);
    expect(texts(".history-list > .status").length > 0).toBe(empty);
  });

  it("deletes by the key as stored after the markup is undone", async () => {
    const { bridge } = await bootWithToken((b) => b.answer("list_images", { items }));
    (app().querySelectorAll<HTMLElement>("[data-delete-key]")[1]).click();
    (app().querySelectorAll<HTMLElement>("[data-delete-key]")[1]).click();
    await settle();
    expect(bridge.argsOf("delete_image")).toEqual({ key: `<k&"'>` });
  });

  it("shows a failed deletion and does not refresh", async () => {
    const { bridge } = await bootWithToken((b) => {
      b.answer("list_images", { items });
      b.fail("delete_image", "Delete failed: 404 Not Found");
    });
    click("[data-delete-key]");
    click("[data-delete-key]");
    await settle();
    expect(bridge.commands()).toEqual(["delete_image"]);
    expect($(".status.error")?.textContent).toBe("图片没有删除：Delete failed: 404 Not Found");
    expect(app().querySelectorAll(".history-item")).toHaveLength(3);
  });

  it("keeps the old list when a refresh fails", async () => {
    const { bridge } = await bootWithToken((b) => b.answer("list_images", { items }));
    bridge.fail("list_images", "Missing API token.");
    click("#refresh-history");
    await settle();
    expect($(".status.error")?.textContent).toBe("无法读取最近上传：Missing API token.");
    expect(app().querySelectorAll(".history-item")).toHaveLength(3);
  });

  it("keeps the last status when a refresh brings an empty list", async () => {
    const { bridge } = await bootWithToken((b) => b.answer("list_images", { items }));
    bridge.answer("list_images", { items: [] });
    click("[data-copy-url]");
    await settle();
    click("#refresh-history");
    await settle();
    expect($(".status.success")?.textContent).toBe("链接已复制到剪贴板。");
  });
});

describe("start capture", () => {
  it("asks the core to open the overlay and shows its failure", async () => {
    const { bridge } = await boot("main", (b) => b.fail("open_capture_overlay", "Unable to capture screen."));
    click("#start-capture");
    await settle();
    expect(bridge.commands()).toEqual(["open_capture_overlay"]);
    expect($(".status.error")?.textContent).toBe("无法开始截图：Unable to capture screen.");
  });
});

describe("texts that follow the configuration", () => {
  it.each([
    { api: SETTINGS.apiBaseUrl, pub: SETTINGS.publicBaseUrl, host: "img.vorel.example" },
    { api: "https://up.example.org/api", pub: "https://i.example.org", host: "i.example.org" },
    { api: "http://127.0.0.1:8080", pub: SETTINGS.publicBaseUrl, host: "127.0.0.1:8080" },
  ])("the introduction names $host", async ({ api, pub, host }) => {
    await boot("main", (b) => b.answer("get_settings", { ...SETTINGS, apiBaseUrl: api, publicBaseUrl: pub }));
    expect($(".hero p strong")?.textContent).toBe(host);
  });

  it("names the host just saved", async () => {
    await boot("main");
    type("public-base-url", "https://pics.example.net/");
    click("#save-settings");
    await settle();
    expect($(".hero p strong")?.textContent).toBe("pics.example.net");
  });

  it.each([
    { binding: "program", error: null, saved: "设置已保存。你现在可以直接用快捷键截图上传。" },
    {
      binding: "desktop",
      error: "Bind it in the desktop.",
      saved: "设置已保存。要用快捷键截图，请在桌面的键盘设置里把命令 vorel-uploader --capture 绑定到一个按键。",
    },
  ])("a save where $binding binds the shortcut says $saved", async ({ binding, error, saved }) => {
    await boot("main", (b) => b.answer("get_shortcut_binding", binding).answer("get_shortcut_error", error));
    click("#save-settings");
    await settle();
    expect($(".status.success")?.textContent).toBe(saved);
  });

  it("saves the default addresses for fields left empty, and strips a pasted Bearer", async () => {
    const { bridge } = await boot("main");
    type("api-token", "  Bearer vh_abc123 ");
    click("#save-settings");
    await settle();
    expect(bridge.log.slice(0, 2)).toEqual([
      { cmd: "save_settings", args: { settings: SETTINGS } },
      { cmd: "set_api_token", args: { token: "vh_abc123" } },
    ]);
  });

  it("puts the first step right above the token field", async () => {
    await boot("main");
    const fields = Array.from(app().querySelectorAll(".grid > *"));
    const notice = fields.findIndex((element) => element.classList.contains("token-first"));
    expect(fields[notice]?.textContent).toBe("第一步：在下方填写 API Token 并保存设置，之后就可以截图上传、查看最近上传了。");
    expect(fields[notice + 1]?.querySelector("#api-token")).not.toBeNull();
  });

  it("shows the core's message unchanged in the English page", async () => {
    Object.defineProperty(doc().defaultView!.navigator, "language", { value: "en-US", configurable: true });
    await boot("main", (b) => b.fail("open_capture_overlay", "Unable to capture screen."));
    click("#start-capture");
    await settle();
    expect($(".status.error")?.textContent).toBe("Unable to capture screen.");
  });
});

describe("a settings file that was refused", () => {
  const problem = "The settings file /home/u/.config/app.vorel.ScreenshotUploader/settings.json is invalid (line 6, column 1: syntax error).";

  it("says where it is broken until a save replaces it", async () => {
    const { bridge } = await boot("main", (b) => b.answer("get_settings_problem", problem));
    expect(texts(".settings-problem")).toEqual([`设置文件有误，保存设置之前不会向任何图床发送内容。${problem}`]);
    click("#refresh-history");
    await settle();
    expect($(".settings-problem")).not.toBeNull();
    bridge.fail("save_settings", "Unable to write settings file.");
    click("#save-settings");
    await settle();
    expect($(".settings-problem")).not.toBeNull();
    bridge.answer("save_settings", null);
    click("#save-settings");
    await settle();
    expect($(".settings-problem")).toBeNull();
  });
});

describe("notices from the core", () => {
  it.each([
    { notice: { text: "The desktop asks whether programs may take screenshots." }, shown: ".status.success.desktop-notice" },
    { notice: { text: "The desktop did not show its question.", error: true }, shown: ".status.error.desktop-notice" },
  ])("shows $notice.text in the status line", async ({ notice, shown }) => {
    const { bridge } = await boot("main");
    bridge.emit("app://notice", notice);
    await settle();
    expect(texts(shown)).toContain(notice.text);
  });

  it("ignores a notice without text", async () => {
    const { bridge } = await boot("main");
    const before = app().innerHTML;
    bridge.emit("app://notice", { text: 42 });
    await settle();
    expect(app().innerHTML).toBe(before);
  });
});

describe("keeping the list current", () => {
  const first = { key: "a.png", url: "https://img.example.test/a.png", size: 1, uploadedAt: "2024-05-01T08:30:00Z" };
  const second = { key: "b.png", url: "https://img.example.test/b.png", size: 1, uploadedAt: "2024-05-01T08:31:00Z" };
  const third = { key: "c.png", url: "https://img.example.test/c.png", size: 1, uploadedAt: "2024-05-01T08:32:00Z" };

  it.each([true, false])("lists an upload of ours as soon as the core announces it (token known at start: %s)", async (known) => {
    const { bridge } = await boot("main", (b) => b.answer("has_api_token", known).answer("list_images", { items: [] }));
    bridge.answer("list_images", { items: [first] });
    bridge.emit("uploads://changed", null);
    await settle();
    expect(bridge.commands()).toEqual(["list_images"]);
    expect(texts(".history-item h3")).toEqual(["a.png"]);
    expect($(".status.success")).toBeNull();
  });

  it("asks the host again when the window is opened again, and forgets the last visit's status", async () => {
    const { bridge } = await bootWithToken((b) => b.answer("list_images", { items: [first] }));
    click("#refresh-history");
    await settle();
    expect($(".status.success")?.textContent).toBe("已刷新最近上传记录。");
    bridge.log.length = 0;
    bridge.answer("list_images", { items: [second, first] });
    for (const state of ["hidden", "visible"]) {
      Object.defineProperty(doc(), "visibilityState", { value: state, configurable: true });
      doc().dispatchEvent(new (doc().defaultView!.Event)("visibilitychange"));
    }
    await settle();
    expect(bridge.commands()).toEqual(["list_images"]);
    expect(texts(".history-item h3")).toEqual(["b.png", "a.png"]);
    expect($(".status.success")).toBeNull();
  });

  it("loads the host's next pages with its cursor until there is none", async () => {
    const { bridge } = await bootWithToken((b) => b.answer("list_images", { items: [first], cursor: "p2" }));
    expect($("#history-more")?.textContent).toBe("加载更多");
    bridge.answer("list_more_images", { items: [second, first], cursor: "p3" }, { items: [third], cursor: null });
    click("#history-more");
    await settle();
    expect(bridge.argsOf("list_more_images")).toEqual({ cursor: "p2" });
    expect(texts(".history-item h3")).toEqual(["a.png", "b.png"]);
    click("#history-more");
    await settle();
    expect(bridge.argsOf("list_more_images")).toEqual({ cursor: "p3" });
    expect(texts(".history-item h3")).toEqual(["a.png", "b.png", "c.png"]);
    expect($("#history-more")).toBeNull();
  });
});

describe("typing into the settings", () => {
  // A backdrop filter behind a field is painted again for every key typed into it, over the whole
  // filtered box (the card, which grows with the history list); without a GPU typing then falls
  // behind. No rule that blurs what lies behind may apply to a field or to anything around one.
  it("repaints no backdrop filter around a field", async () => {
    await bootWithToken((b) => b.answer("list_images", { items }));
    const css = readFileSync(resolve(__dirname, "../src/style.css"), "utf8").replace(/\/\*[\s\S]*?\*\//g, "");
    const blurring = [...css.matchAll(/([^{}]+)\{([^{}]*)\}/g)]
      .filter(([, , body]) => /backdrop-filter\s*:\s*(?!none)/.test(body))
      .flatMap(([, selectors]) => selectors.split(",").map((selector) => selector.trim()));
    expect(blurring.length).toBeGreaterThan(0);
    for (const id of ["api-base-url", "public-base-url", "shortcut", "api-token"]) {
      const field = doc().getElementById(id)!;
      for (const selector of blurring) expect(field.closest(selector), `${selector} around #${id}`).toBeNull();
    }
  });

  it("keeps the keys typed into a field in that field through a render that lands meanwhile", async () => {
    const { bridge } = await bootWithToken((b) => b.answer("list_images", { items }));
    const late = bridge.hold("list_images");
    click("#refresh-history");
    input("api-base-url").focus();
    type("api-base-url", "https://api.exa");
    late.resolve({ items: items.slice(1) });
    await settle();
    expect(doc().activeElement?.id).toBe("api-base-url");
    type("api-base-url", input("api-base-url").value + "mple.test");
    expect(input("api-base-url").value).toBe("https://api.example.test");
    expect(input("api-token").value).toBe("");
  });
});
