import { setContent } from "./dom";
import { escapeHtml } from "./escape";
import { failureText, type Page } from "./page";
import { bindPreviewPanel, MAIN_PANEL, PREVIEW_SLOT, previewPanelMarkup } from "./preview-panel";
import { PUBLIC_HOST_NAME, type DesktopSettings, type ImageItem, type ImageListResponse } from "./state";

export function renderSettingsView(page: Page): void {
  const { state } = page;
  const preview = state.captureState.preview;
  const markup =
    `<main class="shell settings-shell"><section class="settings-card">` +
    heroMarkup() +
    formMarkup(page) +
    `<div class="form-actions" style="margin-top:18px">` +
    `<button type="button" id="save-settings" class="button-primary">保存设置</button>` +
    `</div>` +
    statusMarkup(state.errorMessage, state.statusMessage) +
    historyMarkup(state.recentItems) +
    (preview ? `<div class="main-preview-wrap">${previewPanelMarkup(page, MAIN_PANEL)}</div>` : "") +
    `</section></main>`;
  setContent(page.root, markup, { [PREVIEW_SLOT]: preview?.dataUrl });
  bindSettingsActions(page);
  if (preview) bindPreviewPanel(page);
}

function heroMarkup(): string {
  return (
    `<div class="hero">` +
    `<span class="eyebrow">Vorel Screenshot Flow</span>` +
    `<h1>截图后直接发链接</h1>` +
    `<p>这套桌面工具会把截图保留在内存里，然后一键上传到你自己的<strong>${PUBLIC_HOST_NAME}</strong>图床，并自动复制链接。</p>` +
    `<div class="hero-actions">` +
    `<button type="button" id="start-capture" class="button-primary">开始截图</button>` +
    `<button type="button" id="refresh-history" class="button-secondary">刷新最近上传</button>` +
    `</div></div>`
  );
}

function field(id: string, label: string, control: string, hint = "", extraClass = ""): string {
  return (
    `<div class="field${extraClass}"><label for="${id}">${label}</label>${control}` +
    (hint ? `<small>${hint}</small>` : "") +
    `</div>`
  );
}

function textInput(id: string, value: string): string {
  return `<input id="${id}" type="text" value="${escapeHtml(value)}">`;
}

function formMarkup(page: Page): string {
  const { pageSettings, tokenConfigured } = page.state;
  const option = (value: string, label: string) =>
    `<option value="${value}"${pageSettings.defaultCopyFormat === value ? " selected" : ""}>${label}</option>`;
  const shortcutHint = page.isMac
    ? "Mac 默认快捷键是 Cmd+Shift+1，避免和系统截图冲突。"
    : "Windows 默认快捷键是 Ctrl+Shift+4。";
  const tokenPlaceholder = tokenConfigured ? "已配置，重新输入可覆盖" : "请输入 API Token（不要加 Bearer）";
  return (
    `<div class="grid">` +
    field("api-base-url", "API Base URL", textInput("api-base-url", pageSettings.apiBaseUrl)) +
    field("public-base-url", "Public Base URL", textInput("public-base-url", pageSettings.publicBaseUrl)) +
    field("shortcut", "全局快捷键", textInput("shortcut", pageSettings.shortcut), shortcutHint) +
    field(
      "copy-format",
      "默认复制格式",
      `<select id="copy-format">${option("url", "URL")}${option("markdown", "Markdown")}</select>`,
    ) +
    field(
      "api-token",
      "API Token",
      `<input id="api-token" type="password" value="" placeholder="${tokenPlaceholder}">`,
      "令牌会写入系统安全存储，不会作为普通明文配置保存在项目里。",
      " field-full",
    ) +
    `</div>`
  );
}

function statusMarkup(errorMessage: string, statusMessage: string): string {
  if (!errorMessage && !statusMessage) return "";
  const kind = errorMessage ? "error" : "success";
  return `<div class="status ${kind}">${escapeHtml(errorMessage || statusMessage)}</div>`;
}

function historyMarkup(items: readonly ImageItem[]): string {
  const entries = items.length
    ? items.map(historyItemMarkup).join("")
    : `<div class="status">还没有上传记录。保存好 Token 后截图上传，或先点“刷新最近上传”。</div>`;
  return (
    `<div style="margin-top:28px">` +
    `<div class="history-actions"><h2 style="margin:0;font-size:20px">最近上传</h2></div>` +
    `<div class="history-list">${entries}</div>` +
    `</div>`
  );
}

function historyItemMarkup(item: ImageItem): string {
  const url = escapeHtml(item.url);
  const key = escapeHtml(item.key);
  const size = `${item.width ?? "?"} × ${item.height ?? "?"}`;
  const uploadedAt = escapeHtml(new Date(item.uploadedAt).toLocaleString());
  return (
    `<article class="history-item">` +
    `<img src="${url}" alt="${key}">` +
    `<div><h3>${key}</h3><p>${url}</p><p>${size} · ${uploadedAt}</p></div>` +
    `<div class="history-actions">` +
    `<button type="button" class="button-secondary" data-copy-url="${url}">复制 URL</button>` +
    `<button type="button" class="button-secondary" data-copy-md="${escapeHtml(`![](${item.url})`)}">复制 Markdown</button>` +
    `<button type="button" class="button-danger" data-delete-key="${key}">删除</button>` +
    `</div></article>`
  );
}

function bindSettingsActions(page: Page): void {
  const { doc, root } = page;
  const onClick = (id: string, action: () => Promise<void>) => {
    const element = doc.getElementById(id);
    if (element) element.onclick = () => void action();
  };
  onClick("start-capture", () => startCapture(page));
  onClick("refresh-history", () => refreshRecentUploads(page));
  onClick("save-settings", () => saveSettings(page));
  for (const button of Array.from(root.querySelectorAll<HTMLElement>("[data-copy-url]"))) {
    button.onclick = () => void copy(page, button.getAttribute("data-copy-url") ?? "", "链接已复制到剪贴板。");
  }
  for (const button of Array.from(root.querySelectorAll<HTMLElement>("[data-copy-md]"))) {
    button.onclick = () => void copy(page, button.getAttribute("data-copy-md") ?? "", "Markdown 已复制到剪贴板。");
  }
  for (const button of Array.from(root.querySelectorAll<HTMLElement>("[data-delete-key]"))) {
    button.onclick = () => void deleteImage(page, button.getAttribute("data-delete-key") ?? "");
  }
}

// Never fails outward: a failure ends up in the view's error line.
export async function refreshRecentUploads(page: Page): Promise<void> {
  const { state } = page;
  try {
    const reply = await page.bridge.invoke<ImageListResponse>("list_images");
    state.recentItems = reply.items;
    if (reply.items.length > 0) state.statusMessage = "已刷新最近上传记录。";
    state.errorMessage = "";
  } catch (reason) {
    state.errorMessage = failureText(reason);
    state.statusMessage = "";
  }
  page.render();
}

async function startCapture(page: Page): Promise<void> {
  const { state } = page;
  state.errorMessage = "";
  state.statusMessage = "";
  try {
    await page.bridge.invoke("open_capture_overlay");
  } catch (reason) {
    state.errorMessage = failureText(reason);
    page.render();
  }
}

function inputValue(page: Page, id: string): string {
  const element = page.doc.getElementById(id) as HTMLInputElement | null;
  return (element?.value ?? "").trim();
}

function readSettingsForm(page: Page): DesktopSettings {
  const select = page.doc.getElementById("copy-format") as HTMLSelectElement | null;
  const selected = select && select.selectedIndex >= 0 ? select.options[select.selectedIndex] : null;
  return {
    apiBaseUrl: inputValue(page, "api-base-url"),
    publicBaseUrl: inputValue(page, "public-base-url"),
    shortcut: inputValue(page, "shortcut"),
    defaultCopyFormat: selected ? selected.value : "url",
  };
}

async function saveSettings(page: Page): Promise<void> {
  const { state } = page;
  const settings = readSettingsForm(page);
  const token = inputValue(page, "api-token");
  try {
    await page.bridge.invoke("save_settings", { settings });
    // Only once the settings are stored, so a refused settings file never leaves a token without them.
    if (token) {
      await page.bridge.invoke("set_api_token", { token });
      state.tokenConfigured = true;
    }
    state.pageSettings = settings;
    state.statusMessage = "设置已保存。你现在可以直接用快捷键截图上传。";
    state.errorMessage = "";
  } catch (reason) {
    state.errorMessage = failureText(reason);
    state.statusMessage = "";
  }
  page.render();
}

// A failed copy is reported: otherwise the user pastes whatever the clipboard held before.
async function copy(page: Page, value: string, done: string): Promise<void> {
  const { state } = page;
  try {
    await page.bridge.invoke("copy_text", { value });
    state.statusMessage = done;
    state.errorMessage = "";
  } catch (reason) {
    state.errorMessage = failureText(reason);
    state.statusMessage = "";
  }
  page.render();
}

async function deleteImage(page: Page, key: string): Promise<void> {
  if (!key) return;
  const { state } = page;
  try {
    await page.bridge.invoke("delete_image", { key });
  } catch (reason) {
    state.errorMessage = failureText(reason);
    state.statusMessage = "";
    page.render();
    return;
  }
  state.statusMessage = "图片已删除。";
  state.errorMessage = "";
  await refreshRecentUploads(page);
}
