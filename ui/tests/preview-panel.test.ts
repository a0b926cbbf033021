import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { $, app, boot, click, DESKTOP, doc, FakeBridge, key, PREVIEW, resetDocument, SETTINGS, settle, texts } from "./fake-bridge";

beforeEach(resetDocument);
afterEach(() => vi.restoreAllMocks());

type Role = "main" | "capture";

// Brings the panel up the way each window gets it: the overlay through a finished drag's reply,
// the main window through the preview event.
async function withPreview(role: Role, script?: (bridge: FakeBridge) => void) {
  const booted = await boot(role, script);
  if (role === "capture") {
    booted.bridge.emit("capture://started", { background: { dataUrl: DESKTOP, width: 1920, height: 1080 } });
  }
  booted.bridge.emit("capture://preview-ready", PREVIEW);
  booted.bridge.log.length = 0;
  return booted;
}

function panelStatus(): { text: string; error: boolean } | null {
  const line = $(".preview-status");
  return line ? { text: line.textContent ?? "", error: line.classList.contains("error") } : null;
}

describe("preview panel", () => {
  it.each([
    {
      role: "capture" as Role,
      format: "url",
      token: true,
      frame: ".capture-root > .preview-shell",
      title: "准备上传到 api.example.test",
      subtitle: "默认复制 裸链接，也可以临时切换格式或另存本地。",
      tokenText: "Token 已配置",
      status: null,
    },
    {
      role: "main" as Role,
      format: "markdown",
      token: false,
      frame: ".settings-card > .main-preview-wrap > .preview-card",
      title: "当前截图预览",
      subtitle: "默认复制 Markdown，也可以临时切换格式或另存本地。",
      tokenText: "请先在设置页配置 Token",
      status: { text: "截图已完成，可以直接上传。", error: false },
    },
    {
      role: "capture" as Role,
      format: "html",
      token: false,
      frame: ".capture-root > .preview-shell",
      title: "准备上传到 api.example.test",
      subtitle: "默认复制 Markdown，也可以临时切换格式或另存本地。",
      tokenText: "请先在设置页配置 Token",
      status: null,
    },
  ])("$role window, default $format: frame, texts and buttons", async (row) => {
    await withPreview(row.role, (bridge) => {
      bridge.answer("get_settings", { ...SETTINGS, apiBaseUrl: "https://api.example.test/<v1>", defaultCopyFormat: row.format });
      bridge.answer("has_api_token", row.token);
    });
    const frame = $(row.frame);
    expect(frame).not.toBeNull();
    const image = frame!.querySelector(".preview-layout > img.preview-image") as HTMLImageElement;
    expect(image.getAttribute("src")).toBe(PREVIEW.dataUrl);
    expect(image.alt).toBe("capture preview");
    expect(texts("h2.preview-title")).toEqual([row.title]);
    expect(texts("p.preview-subtitle")).toEqual([row.subtitle]);
    expect(texts(".preview-meta > span")).toEqual(["152 × 50", "https://api.example.test/<v1>", "Linux 模式", row.tokenText]);
    expect(Array.from(app().querySelectorAll(".preview-actions > button")).map((b) => [b.id, b.className, b.textContent])).toEqual([
      ["upload-default", "button-primary", "上传并复制默认格式"],
      ["upload-url", "button-secondary", "上传并复制 URL"],
      ["upload-markdown", "button-secondary", "上传并复制 Markdown"],
      ["save-local", "button-secondary", "另存为"],
      ["copy-image", "button-secondary", "复制图片"],
      ["retake", "button-secondary", "重截"],
      ["cancel-capture", "button-danger", "取消"],
    ]);
    expect(panelStatus()).toEqual(row.status);
  });

  it("names the macOS mode and shortcut on a Mac", async () => {
    Object.defineProperty(doc().defaultView!.navigator, "userAgent", {
      value: "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15",
    });
    await withPreview("main");
    expect(texts(".preview-meta > span")[2]).toBe("macOS 原生截图模式");
    expect(texts(".field small")[0]).toBe("Mac 默认快捷键是 Cmd+Shift+1，避免和系统截图冲突。");
  });
});

describe("upload", () => {
  const response = { key: "k", url: "https://img.example.test/k.png", markdown: "![](x)", width: 152, height: 50, contentType: "image/png" };

  it.each([
    { button: "#upload-default", defaultFormat: "url", sent: "url", status: "上传成功，链接已复制。" },
    { button: "#upload-default", defaultFormat: "markdown", sent: "markdown", status: "上传成功，Markdown 已复制。" },
    { button: "#upload-default", defaultFormat: "html", sent: "html", status: "上传成功，链接已复制。" },
    { button: "#upload-url", defaultFormat: "markdown", sent: "url", status: "上传成功，链接已复制。" },
    { button: "#upload-markdown", defaultFormat: "url", sent: "markdown", status: "上传成功，Markdown 已复制。" },
  ])("$button with default $defaultFormat uploads as $sent", async ({ button, defaultFormat, sent, status }) => {
    const { bridge } = await withPreview("capture", (b) =>
      b.answer("get_settings", { ...SETTINGS, defaultCopyFormat: defaultFormat }),
    );
    const upload = bridge.hold("upload_current_capture");
    click(button);
    expect(panelStatus()).toEqual({ text: "正在上传并复制链接…", error: false });
    upload.resolve(response);
    await settle();
    expect(bridge.log).toEqual([{ cmd: "upload_current_capture", args: { copyFormat: sent } }]);
    expect(panelStatus()).toEqual({ text: status + response.url, error: false });
    expect($(".preview-image")).not.toBeNull();
  });

  it("shows the core's failure and keeps the preview", async () => {
    const message = `Upload failed: {"error":"<quota> & 'limits'"}`;
    await withPreview("capture", (b) => b.fail("upload_current_capture", message));
    click("#upload-url");
    await settle();
    expect(panelStatus()).toEqual({ text: `上传没有完成：${message}`, error: true });
    expect($(".preview-image")).not.toBeNull();
  });

  // A second click on a slow host must not store the picture twice: it only changes what is copied.
  it.each([
    { clicks: ["#upload-url", "#upload-markdown"], copied: "markdown", status: "上传成功，Markdown 已复制。" },
    { clicks: ["#upload-markdown", "#upload-url"], copied: "url", status: "上传成功，链接已复制。" },
    { clicks: ["#upload-url", "#upload-url", "#upload-default"], copied: null, status: "上传成功，链接已复制。" },
    { clicks: ["#upload-url", "#upload-markdown", "#upload-url"], copied: null, status: "上传成功，链接已复制。" },
  ])("sends one upload for clicks $clicks while it runs", async ({ clicks, copied, status }) => {
    const { bridge } = await withPreview("capture");
    const upload = bridge.hold("upload_current_capture");
    for (const selector of clicks) click(selector);
    await settle();
    if (clicks.length > 1 && clicks[1] !== clicks[0]) expect(panelStatus()?.text).toMatch(/^正在上传…完成后复制/);
    upload.resolve(response);
    await settle();
    expect(bridge.commands().filter((cmd) => cmd === "upload_current_capture")).toHaveLength(1);
    const copies = bridge.log.filter((call) => call.cmd === "copy_text").map((call) => call.args?.value);
    expect(copies).toEqual(copied === null ? [] : [copied === "markdown" ? response.markdown : response.url]);
    expect(panelStatus()).toEqual({ text: status + response.url, error: false });
  });
});

describe("save as", () => {
  it("offers a timestamped name and saves where the user chose", async () => {
    vi.spyOn(Date, "now").mockReturnValue(1718000000123);
    const { bridge } = await withPreview("capture");
    bridge.dialogAnswer = "/home/user/Pictures/shot.png";
    click("#save-local");
    await settle();
    expect(bridge.dialogRequests).toEqual([{ defaultPath: "Vorel-1718000000123.png" }]);
    expect(bridge.log).toEqual([{ cmd: "save_current_capture", args: { filePath: "/home/user/Pictures/shot.png" } }]);
    expect(panelStatus()).toEqual({ text: "截图已保存到 /home/user/Pictures/shot.png。", error: false });
  });

  it("does nothing when the dialog is cancelled", async () => {
    const { bridge } = await withPreview("capture");
    const before = app().innerHTML;
    click("#save-local");
    await settle();
    expect(bridge.dialogRequests).toHaveLength(1);
    expect(bridge.log).toEqual([]);
    expect(app().innerHTML).toBe(before);
  });

  it("reports a file that could not be written", async () => {
    const message = "No such file or directory (os error 2)";
    const { bridge } = await withPreview("capture", (b) => b.fail("save_current_capture", message));
    bridge.dialogAnswer = "/missing/shot.png";
    click("#save-local");
    await settle();
    expect(panelStatus()).toEqual({ text: `截图没有保存到本地：${message}`, error: true });
    expect($(".preview-image")).not.toBeNull();
  });
});

describe("retake and cancel", () => {
  it.each([
    { role: "capture" as Role, button: "#retake", sent: ["clear_current_capture"], mode: "selecting", backdrop: DESKTOP },
    { role: "main" as Role, button: "#retake", sent: ["clear_current_capture"], mode: "idle", backdrop: null },
    {
      role: "capture" as Role,
      button: "#cancel-capture",
      sent: ["clear_current_capture", "close_capture_overlay"],
      mode: "idle",
      backdrop: null,
    },
    { role: "main" as Role, button: "#cancel-capture", sent: ["clear_current_capture"], mode: "idle", backdrop: null },
  ])("$button in the $role window", async ({ role, button, sent, mode, backdrop }) => {
    const { bridge, page } = await withPreview(role);
    click(button);
    await settle();
    expect(bridge.commands()).toEqual(sent);
    expect(page.state.captureState).toEqual({
      mode,
      selection: null,
      preview: null,
      backgroundDataUrl: backdrop,
      status: "",
      error: null,
    });
  });

  it("retakes in the overlay on the same still picture", async () => {
    await withPreview("capture");
    click("#retake");
    await settle();
    expect($(".preview-shell")).toBeNull();
    expect($(".capture-help")).not.toBeNull();
    expect($("img.capture-backdrop")?.getAttribute("src")).toBe(DESKTOP);
  });

  it.each(["#retake", "#cancel-capture"])("%s in the main window only removes the panel", async (button) => {
    await withPreview("main");
    click(button);
    await settle();
    expect($(".main-preview-wrap")).toBeNull();
    expect($(".settings-card")).not.toBeNull();
  });

  it.each(["#retake", "#cancel-capture"])("%s changes nothing when clearing fails", async (button) => {
    const { bridge, page } = await withPreview("capture", (b) => b.fail("clear_current_capture", "boom"));
    const before = structuredClone(page.state.captureState);
    click(button);
    await settle();
    expect(bridge.commands()).toEqual(["clear_current_capture"]);
    expect(page.state.captureState).toEqual(before);
    expect(panelStatus()).toBeNull();
  });

  it("has reset the overlay to idle even when hiding it fails", async () => {
    const { page } = await withPreview("capture", (b) => b.fail("close_capture_overlay", "Unable to hide window."));
    click("#cancel-capture");
    await settle();
    expect(page.state.captureState.mode).toBe("idle");
    expect(panelStatus()).toBeNull();
  });
});

describe("panel title", () => {
  it.each([
    { publicBaseUrl: "https://img.example.test/", title: "准备上传到 img.example.test" },
    { publicBaseUrl: "http://127.0.0.1:8080/images", title: "准备上传到 127.0.0.1:8080" },
    { publicBaseUrl: "https://[::1]:8443", title: "准备上传到 [::1]:8443" },
    { publicBaseUrl: "  not a url ", title: "准备上传到 not a url" },
  ])("names the configured host of $publicBaseUrl", async ({ publicBaseUrl, title }) => {
    await withPreview("capture", (b) => b.answer("get_settings", { ...SETTINGS, publicBaseUrl }));
    await settle();
    expect(texts("h2.preview-title")).toEqual([title]);
  });
});

describe("upload progress and cancelling", () => {
  const response = { key: "k", url: "https://img.example.test/k.png", markdown: "", width: 1, height: 1, contentType: "image/png" };

  it.each(["capture", "main"] as Role[])("shows bytes sent of total in the %s window and cancels on request", async (role) => {
    const { bridge } = await withPreview(role);
    const upload = bridge.hold("upload_current_capture");
    click("#upload-url");
    const cancelButton = $("#cancel-upload");
    expect(cancelButton?.textContent).toBe("取消上传");
    bridge.emit("capture://progress", { sent: 524288, total: 2097152 });
    expect(texts(".upload-progress-text")).toEqual(["已发送 512.0 KB / 2.0 MB（25%）"]);
    bridge.emit("capture://progress", { sent: 2097152, total: 2097152 });
    expect(texts(".upload-progress-text")).toEqual(["已发送 2.0 MB / 2.0 MB（100%）"]);
    expect(($(".upload-progress progress") as HTMLProgressElement).value).toBe(2097152);
    // Progress arrives many times a second; the button under the pointer stays the same element.
    expect($("#cancel-upload")).toBe(cancelButton);
    click("#cancel-upload");
    await settle();
    expect(bridge.commands()).toEqual(["upload_current_capture", "cancel_upload"]);
    upload.reject("Upload cancelled.");
    await settle();
    expect(panelStatus()).toEqual({ text: "上传已取消。", error: false });
    expect($(".upload-progress")).toBeNull();
  });

  it("ignores progress when no upload of this page runs", async () => {
    const { bridge } = await withPreview("capture");
    bridge.emit("capture://progress", { sent: 1, total: 2 });
    expect($(".upload-progress")).toBeNull();
  });

  it("reports a cancel the core refused", async () => {
    const { bridge } = await withPreview("capture", (b) => b.fail("cancel_upload", "Unknown command: cancel_upload"));
    bridge.hold("upload_current_capture");
    click("#upload-url");
    click("#cancel-upload");
    await settle();
    expect(panelStatus()).toEqual({ text: "上传没有完成：Unknown command: cancel_upload", error: true });
  });

  it.each([
    { role: "capture" as Role, end: "Escape", endSession: () => key("Escape") },
    { role: "capture" as Role, end: "cancel", endSession: () => click("#cancel-capture") },
    { role: "capture" as Role, end: "retake", endSession: () => click("#retake") },
    { role: "main" as Role, end: "cancel", endSession: () => click("#cancel-capture") },
    { role: "main" as Role, end: "retake", endSession: () => click("#retake") },
  ])("$end in the $role window: late replies leave the next session alone", async ({ role, endSession }) => {
    const { bridge, page } = await withPreview(role);
    const late = bridge.hold("upload_current_capture");
    click("#upload-url");
    // Switches what the running upload is to copy; the ended session must not copy it any more.
    click("#upload-markdown");
    endSession();
    await settle();
    // The next session: a fresh picture in the overlay, a fresh preview in the main window.
    if (role === "capture") {
      bridge.emit("capture://started", { background: { dataUrl: DESKTOP, width: 1920, height: 1080 } });
    }
    bridge.emit("capture://preview-ready", PREVIEW);
    const before = structuredClone(page.state.captureState);
    const shown = app().innerHTML;
    late.resolve(response);
    bridge.emit("capture://progress", { sent: 5, total: 10 });
    await settle();
    expect(bridge.commands()).not.toContain("copy_text");
    expect(page.state.captureState).toEqual(before);
    expect(app().innerHTML).toBe(shown);
    expect($(".upload-progress")).toBeNull();
  });
});

describe("long and HTML failures", () => {
  const nginx =
    "<html>\r\n<head><title>502 Bad Gateway</title><style>body{color:red}</style></head>\r\n" +
    "<body>\r\n<center><h1>502 Bad Gateway</h1></center>\r\n<hr><center>nginx/1.22.1</center>\r\n" +
    "<script>document.title='x'</script>" +
    "<!-- a padding comment -->".repeat(700) +
    "</body>\r\n</html>\r\n";

  it.each([
    { name: "an HTML page after a prefix", message: `Upload failed: ${nginx}`, shown: "Upload failed:\n502 Bad Gateway\nnginx/1.22.1" },
    { name: "a doctype page", message: "<!DOCTYPE html><p>Service <b>unavailable</b></p><p>Retry later</p>", shown: "Service unavailable\nRetry later" },
    { name: "a page with only a title", message: "<html><head><title>Gateway Timeout</title></head></html>", shown: "Gateway Timeout" },
    { name: "JSON with angle brackets", message: `Upload failed: {"error":"<quota> & 'limits'"}`, shown: `Upload failed: {"error":"<quota> & 'limits'"}` },
    { name: "long plain text", message: "Upload failed: " + "x".repeat(20000), shown: "Upload failed: " + "x".repeat(20000) },
  ])("shows the readable text of $name", async ({ message, shown }) => {
    await withPreview("capture", (b) => b.fail("upload_current_capture", message));
    click("#upload-url");
    await settle();
    expect(panelStatus()).toEqual({ text: `上传没有完成：${shown}`, error: true });
    expect(app().querySelector(".preview-status *")).toBeNull();
  });

  it("shows the readable text in the main window's status line", async () => {
    await boot("main", (b) => {
      b.answer("has_api_token", true);
      b.fail("list_images", `List failed: HTTP 502: ${nginx}`);
    });
    await settle();
    expect($(".status.error")?.textContent).toBe("无法读取最近上传：List failed: HTTP 502:\n502 Bad Gateway\nnginx/1.22.1");
  });

  it.each([".preview-status.error", ".status.error", ".capture-error"])(
    "keeps %s in a bounded, scrolling, wrapping box",
    (selector) => {
      const style = doc().createElement("style");
      style.textContent = readFileSync(resolve(__dirname, "../src/style.css"), "utf8");
      doc().head.appendChild(style);
      const [tag, ...classes] = [`div`, ...selector.split(".").filter(Boolean)];
      const element = doc().createElement(tag);
      element.className = classes.join(" ");
      app().appendChild(element);
      const computed = doc().defaultView!.getComputedStyle(element);
      expect(computed.maxHeight).toMatch(/px|vh|em/);
      expect(computed.overflowY).toBe("auto");
      expect(computed.whiteSpace).toBe("pre-wrap");
      expect(computed.overflowWrap).toBe("anywhere");
    },
    // jsdom's first style computation is slow.
    30000,
  );
});
