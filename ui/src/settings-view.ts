import { setContent } from "./dom";
import { escapeHtml } from "./escape";
import type { MessageKey } from "./messages";
import { failureText, type Page } from "./page";
import { bindPreviewPanel, MAIN_PANEL, PREVIEW_SLOT, previewPanelMarkup } from "./preview-panel";
import {
  PUBLIC_HOST_NAME,
  type DesktopSettings,
  type ImageItem,
  type ImageListResponse,
  type SettingsDraft,
} from "./state";

// What the desktop runs to start a capture, where the user binds the key in its own settings.
const CAPTURE_COMMAND = "vorel-uploader --capture";

export function renderSettingsView(page: Page): void {
  const { state } = page;
  const preview = state.captureState.preview;
  const focus = focusedField(page);
  const markup =
    `<main class="shell settings-shell"><section class="settings-card">` +
    heroMarkup(page) +
    formMarkup(page) +
    `<div class="form-actions settings-actions">` +
    `<button type="button" id="save-settings" class="button-primary">${escapeHtml(page.texts.text("saveSettings"))}</button>` +
    `</div>` +
    statusMarkup(page) +
    historyMarkup(page) +
    (preview ? `<div class="main-preview-wrap">${previewPanelMarkup(page, MAIN_PANEL)}</div>` : "") +
    `</section></main>`;
  setContent(page.root, markup, { [PREVIEW_SLOT]: preview?.dataUrl });
  bindSettingsActions(page);
  if (preview) bindPreviewPanel(page);
  restoreFocus(page, focus);
}

interface FocusedField {
  id: string;
  start: number | null;
  end: number | null;
}

// A reply that renders while the user types must not take the caret out of the field.
function focusedField(page: Page): FocusedField | null {
  const active = page.doc.activeElement as HTMLInputElement | null;
  if (!active || !active.id || !page.root.contains(active)) return null;
  let start: number | null = null;
  let end: number | null = null;
  try {
    start = active.selectionStart ?? null;
    end = active.selectionEnd ?? null;
  } catch {
    // Lists have no caret.
  }
  return { id: active.id, start, end };
}

function restoreFocus(page: Page, focus: FocusedField | null): void {
  if (!focus) return;
  const element = page.doc.getElementById(focus.id) as HTMLInputElement | null;
  if (!element) return;
  element.focus();
  if (focus.start !== null && focus.end !== null) {
    try {
      element.setSelectionRange(focus.start, focus.end);
    } catch {
      // Not a text field.
    }
  }
}

function t(page: Page, key: MessageKey): string {
  return escapeHtml(page.texts.text(key));
}

function heroMarkup(page: Page): string {
  return (
    `<div class="hero">` +
    `<span class="eyebrow">${t(page, "eyebrow")}</span>` +
    `<h1>${t(page, "heroTitle")}</h1>` +
    `<p>${page.texts.markup("heroIntro", { host: `<strong>${escapeHtml(PUBLIC_HOST_NAME)}</strong>` })}</p>` +
    `<div class="hero-actions">` +
    `<button type="button" id="start-capture" class="button-primary">${t(page, "startCapture")}</button>` +
    `<button type="button" id="refresh-history" class="button-secondary">${t(page, "refreshHistory")}</button>` +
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

// What the form shows: the typed values where the user has typed, else the stored ones.
function formValues(page: Page): SettingsDraft {
  return page.state.settingsDraft ?? { ...page.state.pageSettings, token: "" };
}

function formMarkup(page: Page): string {
  const { tokenConfigured } = page.state;
  const values = formValues(page);
  const option = (value: string, label: MessageKey) =>
    `<option value="${value}"${values.defaultCopyFormat === value ? " selected" : ""}>${t(page, label)}</option>`;
  // Where the desktop binds shortcuts itself, the field's text is kept for a desktop that lets us, and
  // the hint says how to bind the capture command instead.
  const shortcutHint = page.state.shortcutByDesktop
    ? escapeHtml(page.texts.text("shortcutBindInDesktop", { command: CAPTURE_COMMAND }))
    : page.isMac
      ? t(page, "shortcutHintMac")
      : escapeHtml(page.texts.text("shortcutHint", { platform: page.platform }));
  const tokenPlaceholder = t(page, tokenConfigured ? "tokenPlaceholderSet" : "tokenPlaceholderUnset");
  return (
    `<div class="grid">` +
    field("api-base-url", t(page, "labelApiBaseUrl"), textInput("api-base-url", values.apiBaseUrl)) +
    field("public-base-url", t(page, "labelPublicBaseUrl"), textInput("public-base-url", values.publicBaseUrl)) +
    field("shortcut", t(page, "labelShortcut"), textInput("shortcut", values.shortcut), shortcutHint) +
    field(
      "copy-format",
      t(page, "labelCopyFormat"),
      `<select id="copy-format">${option("url", "optionUrl")}${option("markdown", "optionMarkdown")}</select>`,
    ) +
    field(
      "api-token",
      t(page, "labelApiToken"),
      `<input id="api-token" type="password" value="${escapeHtml(values.token)}" placeholder="${tokenPlaceholder}">`,
      t(page, "tokenHint"),
      " field-full",
    ) +
    `</div>`
  );
}

// Failures can be long (a host's whole error page): the block holds them in a bounded, scrolling box.
function statusMarkup(page: Page): string {
  const { errorMessage, statusMessage, tokenConfigured, shortcutProblem } = page.state;
  // A shortcut that does not work stays in view, beside whatever else happens, until a save fixes it.
  // On a desktop that binds shortcuts itself this is how things are, not a failure.
  const problemKind = page.state.shortcutByDesktop ? "notice" : "error";
  const shortcutLine = shortcutProblem
    ? `<div class="status ${problemKind} shortcut-problem">${escapeHtml(shortcutProblem)}</div>`
    : "";
  if (!errorMessage && !statusMessage) {
    // A newcomer learns what to do first instead of meeting a failure.
    return shortcutLine + (tokenConfigured ? "" : `<div class="status notice">${t(page, "tokenFirst")}</div>`);
  }
  const kind = errorMessage ? "error" : "success";
  return shortcutLine + `<div class="status ${kind}">${escapeHtml(errorMessage || statusMessage)}</div>`;
}

function historyMarkup(page: Page): string {
  const items = page.state.recentItems;
  const entries = items.length
    ? items.map((item) => historyItemMarkup(page, item)).join("")
    : `<div class="status">${t(page, "historyEmpty")}</div>`;
  const busy =
    page.state.historyRequests > 0
      ? `<span class="history-busy">${t(page, "historyLoading")}</span>` +
        `<button type="button" id="cancel-history" class="button-secondary">${t(page, "stopRequest")}</button>`
      : "";
  return (
    `<div class="history">` +
    `<div class="history-actions"><h2>${t(page, "historyTitle")}</h2>${busy}</div>` +
    `<div class="history-list">${entries}</div>` +
    `</div>`
  );
}

function historyItemMarkup(page: Page, item: ImageItem): string {
  const url = escapeHtml(item.url);
  const key = escapeHtml(item.key);
  const size = `${item.width ?? "?"} × ${item.height ?? "?"}`;
  const uploadedAt = escapeHtml(new Date(item.uploadedAt).toLocaleString());
  return (
    `<article class="history-item">` +
    `<img src="${url}" alt="${key}">` +
    `<div><h3>${key}</h3><p>${url}</p><p>${size} · ${uploadedAt}</p></div>` +
    `<div class="history-actions">` +
    `<button type="button" class="button-secondary" data-copy-url="${url}">${t(page, "copyUrl")}</button>` +
    `<button type="button" class="button-secondary" data-copy-md="${escapeHtml(`![](${item.url})`)}">${t(page, "copyMarkdown")}</button>` +
    `<button type="button" class="button-danger" data-delete-key="${key}">${t(page, "deleteImage")}</button>` +
    `</div></article>`
  );
}

type DraftField = Exclude<keyof SettingsDraft, "defaultCopyFormat">;

const DRAFT_INPUTS: readonly [string, DraftField][] = [
  ["api-base-url", "apiBaseUrl"],
  ["public-base-url", "publicBaseUrl"],
  ["shortcut", "shortcut"],
  ["api-token", "token"],
];

function draftOf(page: Page): SettingsDraft {
  const { state } = page;
  if (!state.settingsDraft) state.settingsDraft = { ...state.pageSettings, token: "" };
  return state.settingsDraft;
}

// Typed values stay in the fields through every render until they are saved or the window closes.
export function discardSettingsDraft(page: Page): void {
  if (!page.state.settingsDraft) return;
  page.state.settingsDraft = null;
  page.render();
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
  onClick("cancel-history", () => cancelHistoryRequests(page));
  for (const [id, name] of DRAFT_INPUTS) {
    const input = doc.getElementById(id) as HTMLInputElement | null;
    if (input) input.oninput = () => void (draftOf(page)[name] = input.value);
  }
  const select = doc.getElementById("copy-format") as HTMLSelectElement | null;
  if (select) select.onchange = () => void (draftOf(page).defaultCopyFormat = select.value);
  for (const button of Array.from(root.querySelectorAll<HTMLElement>("[data-copy-url]"))) {
    button.onclick = () => void copy(page, button.getAttribute("data-copy-url") ?? "", "urlCopied");
  }
  for (const button of Array.from(root.querySelectorAll<HTMLElement>("[data-copy-md]"))) {
    button.onclick = () => void copy(page, button.getAttribute("data-copy-md") ?? "", "markdownCopied");
  }
  for (const button of Array.from(root.querySelectorAll<HTMLElement>("[data-delete-key]"))) {
    button.onclick = () => void deleteImage(page, button.getAttribute("data-delete-key") ?? "");
  }
}

type Outcome<T> = { ok: true; value: T } | { ok: false; reason: unknown; cancelled: boolean };

// Requests to the image host from this view can hang on a slow host; while any runs, the view
// offers to stop them, and the rest of the view stays usable.
async function hostRequest<T>(page: Page, call: () => Promise<T>, announce: boolean): Promise<Outcome<T>> {
  const { state } = page;
  if (state.historyRequests === 0) state.historyCancelRequested = false;
  state.historyRequests += 1;
  if (announce) page.render();
  try {
    return { ok: true, value: await call() };
  } catch (reason) {
    return { ok: false, reason, cancelled: state.historyCancelRequested };
  } finally {
    state.historyRequests = Math.max(0, state.historyRequests - 1);
  }
}

function showFailure(page: Page, outcome: { reason: unknown; cancelled: boolean }): void {
  const { state } = page;
  if (outcome.cancelled) {
    state.statusMessage = page.texts.text("requestCancelled");
    state.errorMessage = "";
  } else {
    state.errorMessage = failureText(page, outcome.reason);
    state.statusMessage = "";
  }
}

async function cancelHistoryRequests(page: Page): Promise<void> {
  page.state.historyCancelRequested = true;
  try {
    await page.bridge.invoke("cancel_image_requests");
  } catch (reason) {
    page.state.historyCancelRequested = false;
    page.state.errorMessage = failureText(page, reason);
    page.state.statusMessage = "";
    page.render();
  }
}

// Never fails outward: a failure ends up in the view's error line. Without a token there is
// nothing to list; the view's notice says what to do first.
export async function refreshRecentUploads(page: Page, options = { announce: true }): Promise<void> {
  const { state } = page;
  if (!state.tokenConfigured) {
    state.errorMessage = "";
    state.statusMessage = "";
    page.render();
    return;
  }
  const outcome = await hostRequest(page, () => page.bridge.invoke<ImageListResponse>("list_images"), options.announce);
  if (outcome.ok) {
    state.recentItems = outcome.value.items;
    if (outcome.value.items.length > 0) state.statusMessage = page.texts.text("historyRefreshed");
    state.errorMessage = "";
  } else {
    showFailure(page, outcome);
  }
  page.render();
}

async function startCapture(page: Page): Promise<void> {
  const { state } = page;
  state.errorMessage = "";
  state.statusMessage = "";
  // The core hides this window while the capture runs; the typed settings stay.
  state.hiddenForCapture = true;
  try {
    await page.bridge.invoke("open_capture_overlay");
  } catch (reason) {
    state.hiddenForCapture = false;
    state.errorMessage = failureText(page, reason);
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

function rawValue(page: Page, id: string): string {
  return (page.doc.getElementById(id) as HTMLInputElement | null)?.value ?? "";
}

async function saveSettings(page: Page): Promise<void> {
  const { state } = page;
  const settings = readSettingsForm(page);
  const token = inputValue(page, "api-token");
  // What is in the fields is what stays there if the core refuses it.
  state.settingsDraft = {
    apiBaseUrl: rawValue(page, "api-base-url"),
    publicBaseUrl: rawValue(page, "public-base-url"),
    shortcut: rawValue(page, "shortcut"),
    defaultCopyFormat: settings.defaultCopyFormat,
    token: rawValue(page, "api-token"),
  };
  try {
    await page.bridge.invoke("save_settings", { settings });
    // Only once the settings are stored, so a refused settings file never leaves a token without them.
    if (token) {
      await page.bridge.invoke("set_api_token", { token });
      state.tokenConfigured = true;
    }
    state.pageSettings = settings;
    state.settingsDraft = null;
    state.statusMessage = page.texts.text("settingsSaved");
    state.errorMessage = "";
    await readShortcutProblem(page);
  } catch (reason) {
    state.errorMessage = failureText(page, reason);
    state.statusMessage = "";
  }
  page.render();
}

// A failed copy is reported: otherwise the user pastes whatever the clipboard held before.
async function copy(page: Page, value: string, done: MessageKey): Promise<void> {
  const { state } = page;
  try {
    await page.bridge.invoke("copy_text", { value });
    state.statusMessage = page.texts.text(done);
    state.errorMessage = "";
  } catch (reason) {
    state.errorMessage = failureText(page, reason);
    state.statusMessage = "";
  }
  page.render();
}

async function deleteImage(page: Page, key: string): Promise<void> {
  if (!key) return;
  const { state } = page;
  const outcome = await hostRequest(page, () => page.bridge.invoke("delete_image", { key }), true);
  if (!outcome.ok) {
    showFailure(page, outcome);
    page.render();
    return;
  }
  state.statusMessage = page.texts.text("imageDeleted");
  state.errorMessage = "";
  await refreshRecentUploads(page);
}

// Asked once: whether the shortcut is ours to bind does not change while the program runs.
export async function readShortcutBinding(page: Page): Promise<void> {
  try {
    page.state.shortcutByDesktop = (await page.bridge.invoke<string>("get_shortcut_binding")) === "desktop";
  } catch {
    page.state.shortcutByDesktop = false;
  }
}

// Start-up carries on when the saved shortcut cannot be bound; the window says why.
export async function readShortcutProblem(page: Page): Promise<void> {
  try {
    page.state.shortcutProblem = await page.bridge.invoke<string | null>("get_shortcut_error");
  } catch {
    page.state.shortcutProblem = null;
  }
}
