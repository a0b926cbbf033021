import { escapeHtml } from "./escape";
import { closeOverlay, failureText, type Page } from "./page";
import { idleCaptureState, PUBLIC_HOST_NAME, type UploadResponse } from "./state";

export const OVERLAY_PANEL = { frameClass: "preview-shell", title: `准备上传到 ${PUBLIC_HOST_NAME}` };
export const MAIN_PANEL = { frameClass: "preview-card", title: "当前截图预览" };

export type PanelVariant = typeof OVERLAY_PANEL;

interface PanelButton {
  id: string;
  className: string;
  label: string;
  action(page: Page): Promise<void>;
}

const BUTTONS: readonly PanelButton[] = [
  {
    id: "upload-default",
    className: "button-primary",
    label: "上传并复制默认格式",
    action: (page) => upload(page, page.state.pageSettings.defaultCopyFormat),
  },
  { id: "upload-url", className: "button-secondary", label: "上传并复制 URL", action: (page) => upload(page, "url") },
  {
    id: "upload-markdown",
    className: "button-secondary",
    label: "上传并复制 Markdown",
    action: (page) => upload(page, "markdown"),
  },
  { id: "save-local", className: "button-secondary", label: "另存为", action: saveAs },
  { id: "retake", className: "button-secondary", label: "重截", action: retake },
  { id: "cancel-capture", className: "button-danger", label: "取消", action: cancel },
];

// The preview image is a slot filled by setContent under this name.
export const PREVIEW_SLOT = "preview";

export function previewPanelMarkup(page: Page, variant: PanelVariant): string {
  const { captureState, pageSettings, tokenConfigured } = page.state;
  const preview = captureState.preview;
  if (!preview) return "";
  const copyFormatText = pageSettings.defaultCopyFormat === "url" ? "裸链接" : "Markdown";
  const buttons = BUTTONS.map(
    (button) => `<button type="button" id="${button.id}" class="${button.className}">${button.label}</button>`,
  ).join("");
  const statusText = captureState.error ? captureState.error : captureState.status;
  const statusLine = statusText
    ? `<div class="preview-status${captureState.error ? " error" : ""}">${escapeHtml(statusText)}</div>`
    : "";
  return (
    `<div class="${variant.frameClass}"><div class="preview-layout">` +
    `<img class="preview-image" data-slot="${PREVIEW_SLOT}" alt="capture preview">` +
    `<div>` +
    `<h2 class="preview-title">${escapeHtml(variant.title)}</h2>` +
    `<p class="preview-subtitle">默认复制 ${copyFormatText}，也可以临时切换格式或另存本地。</p>` +
    `<div class="preview-meta">` +
    `<span>${preview.width} × ${preview.height}</span>` +
    `<span>${escapeHtml(pageSettings.apiBaseUrl)}</span>` +
    `<span>${page.isMac ? "macOS 原生截图模式" : "Windows 模式"}</span>` +
    `<span>${tokenConfigured ? "Token 已配置" : "请先在设置页配置 Token"}</span>` +
    `</div>` +
    `<div class="preview-actions">${buttons}</div>` +
    statusLine +
    `</div></div></div>`
  );
}

export function bindPreviewPanel(page: Page): void {
  for (const button of BUTTONS) {
    const element = page.doc.getElementById(button.id);
    if (element) element.onclick = () => void button.action(page);
  }
}

async function upload(page: Page, copyFormat: string): Promise<void> {
  const { state } = page;
  state.captureState.status = "正在上传并复制链接…";
  state.captureState.error = null;
  page.render();
  try {
    const response = await page.bridge.invoke<UploadResponse>("upload_current_capture", { copyFormat });
    const done = copyFormat === "markdown" ? "上传成功，Markdown 已复制。" : "上传成功，链接已复制。";
    // Completions land on whatever record is current by then, in the order they arrive.
    state.captureState.status = done + response.url;
    state.captureState.error = null;
  } catch (reason) {
    state.captureState.error = failureText(reason);
    state.captureState.status = "";
  }
  page.render();
}

// A save that fails is reported in the panel: a silently missing file is worse than a message.
async function saveAs(page: Page): Promise<void> {
  const { state } = page;
  try {
    const filePath = await page.bridge.saveDialog({ defaultPath: `Vorel-${Date.now()}.png` });
    if (!filePath) return;
    await page.bridge.invoke("save_current_capture", { filePath });
    state.captureState.status = "截图已保存到本地。";
    state.captureState.error = null;
  } catch (reason) {
    state.captureState.error = failureText(reason);
    state.captureState.status = "";
  }
  page.render();
}

async function retake(page: Page): Promise<void> {
  try {
    await page.bridge.invoke("clear_current_capture");
  } catch {
    return;
  }
  const { state } = page;
  // The overlay goes back to selecting on the same still picture; the main window has nothing to select on.
  state.captureState = {
    mode: page.isCaptureWindow ? "selecting" : "idle",
    selection: null,
    preview: null,
    backgroundDataUrl: state.captureState.backgroundDataUrl,
    status: "",
    error: null,
  };
  page.render();
}

async function cancel(page: Page): Promise<void> {
  try {
    await page.bridge.invoke("clear_current_capture");
  } catch {
    return;
  }
  page.state.captureState = idleCaptureState();
  if (!page.isCaptureWindow) {
    page.render();
    return;
  }
  // The overlay is hidden, so there is nothing to draw; the next open renders afresh.
  try {
    await closeOverlay(page);
  } catch {
    // Nothing useful to show on a surface that is meant to be gone.
  }
}
