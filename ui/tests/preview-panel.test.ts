import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { $, app, boot, click, DESKTOP, doc, FakeBridge, PREVIEW, resetDocument, SETTINGS, settle, texts } from "./fake-bridge";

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
      title: "准备上传到 img.vorel.example",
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
      title: "准备上传到 img.vorel.example",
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
    expect(texts(".preview-meta > span")).toEqual(["152 × 50", "https://api.example.test/<v1>", "Windows 模式", row.tokenText]);
    expect(Array.from(app().querySelectorAll(".preview-actions > button")).map((b) => [b.id, b.className, b.textContent])).toEqual([
      ["upload-default", "button-primary", "上传并复制默认格式"],
      ["upload-url", "button-secondary", "上传并复制 URL"],
      ["upload-markdown", "button-secondary", "上传并复制 Markdown"],
      ["save-local", "button-secondary", "另存为"],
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
    expect(panelStatus()).toEqual({ text: message, error: true });
    expect($(".preview-image")).not.toBeNull();
  });

  it("ends with whichever of two uploads finishes last", async () => {
    const { bridge } = await withPreview("capture");
    const first = bridge.hold("upload_current_capture");
    click("#upload-url");
    const second = bridge.hold("upload_current_capture");
    click("#upload-markdown");
    second.resolve({ ...response, url: "https://img.example.test/second.png" });
    await settle();
    first.resolve({ ...response, url: "https://img.example.test/first.png" });
    await settle();
    expect(panelStatus()?.text).toBe("上传成功，链接已复制。https://img.example.test/first.png");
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
    expect(panelStatus()).toEqual({ text: "截图已保存到本地。", error: false });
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
    expect(panelStatus()).toEqual({ text: message, error: true });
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
