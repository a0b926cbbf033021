import { setContent } from "./dom";
import { escapeHtml } from "./escape";
import type { MessageKey } from "./messages";
import { failureText, type FailureContext, type Page } from "./page";
import { bindPreviewPanel, MAIN_PANEL, PREVIEW_SLOT, previewPanelMarkup } from "./preview-panel";
import {
  configuredHostName,
  DEFAULT_API_BASE_URL,
  DEFAULT_PUBLIC_BASE_URL,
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
    desktopNoticeMarkup(page) +
    settingsProblemMarkup(page) +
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
    `<p>${page.texts.markup("heroIntro", { host: `<strong>${escapeHtml(configuredHostName(page.state.pageSettings))}</strong>` })}</p>` +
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

function textInput(id: string, value: string, placeholder = ""): string {
  const hint = placeholder ? ` placeholder="${escapeHtml(placeholder)}"` : "";
  return `<input id="${id}" type="text" value="${escapeHtml(value)}"${hint}>`;
}

// The default addresses are shown as placeholders, not as values the user would have to clear;
// an empty field saves the default again.
const URL_DEFAULTS: Record<"apiBaseUrl" | "publicBaseUrl", string> = {
  apiBaseUrl: DEFAULT_API_BASE_URL,
  publicBaseUrl: DEFAULT_PUBLIC_BASE_URL,
};

function shownUrl(values: SettingsDraft, name: "apiBaseUrl" | "publicBaseUrl"): string {
  return values[name].trim() === URL_DEFAULTS[name] ? "" : values[name];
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
    field(
      "api-base-url",
      t(page, "labelApiBaseUrl"),
      textInput("api-base-url", shownUrl(values, "apiBaseUrl"), DEFAULT_API_BASE_URL),
    ) +
    field(
      "public-base-url",
      t(page, "labelPublicBaseUrl"),
      textInput("public-base-url", shownUrl(values, "publicBaseUrl"), DEFAULT_PUBLIC_BASE_URL),
    ) +
    field("shortcut", t(page, "labelShortcut"), textInput("shortcut", values.shortcut), shortcutHint) +
    field(
      "copy-format",
      t(page, "labelCopyFormat"),
      `<select id="copy-format">${option("url", "optionUrl")}${option("markdown", "optionMarkdown")}</select>`,
    ) +
    // A newcomer reads what to do first right above the field it is about.
    (tokenConfigured ? "" : `<div class="status notice field-full token-first">${t(page, "tokenFirst")}</div>`) +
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

// Beside the capture button, where the user looks after pressing it.
function desktopNoticeMarkup(page: Page): string {
  const notice = page.state.desktopNotice;
  if (!notice) return "";
  return `<div class="status ${notice.error ? "error" : "success"} desktop-notice">${escapeHtml(notice.text)}</div>`;
}

// A settings file that was refused stays in view, above the form, until a save replaces it: until
// then nothing is sent to any host.
function settingsProblemMarkup(page: Page): string {
  const problem = page.state.settingsProblem;
  if (!problem) return "";
  return `<div class="status error settings-problem">${escapeHtml(failureText(page, problem, "settingsFileProblem"))}</div>`;
}

// Failures can be long (a host's whole error page): the block holds them in a bounded, scrolling box.
function statusMarkup(page: Page): string {
  const { errorMessage, statusMessage, shortcutProblem } = page.state;
  // A shortcut that does not work stays in view, beside whatever else happens, until a save fixes it.
  // On a desktop that binds shortcuts itself this is how things are, not a failure.
  const problemKind = page.state.shortcutByDesktop ? "notice" : "error";
  const shortcutLine = shortcutProblem
    ? `<div class="status ${problemKind} shortcut-problem">${escapeHtml(shortcutProblem)}</div>`
    : "";
  if (!errorMessage && !statusMessage) return shortcutLine;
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
  // The host gives its list a page at a time; the rest comes on request.
  const more = page.state.historyCursor
    ? `<button type="button" id="history-more" class="button-secondary">${t(page, "historyMore")}</button>`
    : "";
  return (
    `<div class="history">` +
    `<div class="history-actions"><h2>${t(page, "historyTitle")}</h2>${busy}</div>` +
    `<div class="history-list">${entries}</div>` +
    more +
    `</div>`
  );
}

function historyItemMarkup(page: Page, item: ImageItem): string {
  const url = escapeHtml(item.url);
  const key = escapeHtml(item.key);
  const size = `${item.width ?? "?"} × ${item.height ?? "?"}`;
  const uploadedAt = escapeHtml(new Date(item.uploadedAt).toLocaleString());
  const armed = page.state.deleteArmed === item.key;
  return (
    `<article class="history-item">` +
    `<img src="${url}" alt="${key}">` +
    `<div><h3>${key}</h3><p>${url}</p><p>${size} · ${uploadedAt}</p></div>` +
    `<div class="history-actions">` +
    `<button type="button" class="button-secondary" data-copy-url="${url}">${t(page, "copyUrl")}</button>` +
    `<button type="button" class="button-secondary" data-copy-md="${escapeHtml(`![](${item.url})`)}">${t(page, "copyMarkdown")}</button>` +
    `<button type="button" class="button-danger${armed ? " armed" : ""}" data-delete-key="${key}">` +
    `${t(page, armed ? "deleteConfirm" : "deleteImage")}</button>` +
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
  onClick("history-more", () => loadMoreUploads(page));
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
    button.onclick = () => void askToDelete(page, button.getAttribute("data-delete-key") ?? "");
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

function showFailure(page: Page, outcome: { reason: unknown; cancelled: boolean }, context: FailureContext): void {
  const { state } = page;
  if (outcome.cancelled) {
    state.statusMessage = page.texts.text("requestCancelled");
    state.errorMessage = "";
  } else {
    state.errorMessage = failureText(page, outcome.reason, context);
    state.statusMessage = "";
  }
}

async function cancelHistoryRequests(page: Page): Promise<void> {
  page.state.historyCancelRequested = true;
  try {
    await page.bridge.invoke("cancel_image_requests");
  } catch (reason) {
    page.state.historyCancelRequested = false;
    page.state.errorMessage = failureText(page, reason, "failHistory");
    page.state.statusMessage = "";
    page.render();
  }
}

export interface RefreshOptions {
  // Shows that the host is being asked (the stop button) before the answer comes.
  announce: boolean;
  // Asked for by the user: the status line says the list is fresh. Refreshes of the program's own
  // (at start, after an upload, when the window shows again) change the list and nothing else.
  report: boolean;
}

// Never fails outward: a failure ends up in the view's error line. Without a token there is
// nothing to list; the view's notice says what to do first.
export async function refreshRecentUploads(
  page: Page,
  options: RefreshOptions = { announce: true, report: true },
): Promise<void> {
  const { state } = page;
  if (!state.tokenConfigured) {
    if (options.report) {
      state.errorMessage = "";
      state.statusMessage = "";
    }
    page.render();
    return;
  }
  const outcome = await hostRequest(page, () => page.bridge.invoke<ImageListResponse>("list_images"), options.announce);
  if (outcome.ok) {
    state.recentItems = outcome.value.items;
    state.historyCursor = cursorOf(outcome.value);
    if (options.report) {
      if (outcome.value.items.length > 0) state.statusMessage = page.texts.text("historyRefreshed");
      state.errorMessage = "";
    }
  } else {
    showFailure(page, outcome, "failHistory");
  }
  page.render();
}

function cursorOf(list: ImageListResponse): string | null {
  return typeof list.cursor === "string" && list.cursor !== "" ? list.cursor : null;
}

// The next page of the host's list goes below what is shown; an image that moved onto it since is
// not shown twice.
async function loadMoreUploads(page: Page): Promise<void> {
  const { state } = page;
  const cursor = state.historyCursor;
  if (!cursor) return;
  const outcome = await hostRequest(
    page,
    () => page.bridge.invoke<ImageListResponse>("list_more_images", { cursor }),
    true,
  );
  // A refresh meanwhile started the list over; this page belongs to the old one.
  if (state.historyCursor !== cursor) return;
  if (outcome.ok) {
    const shown = new Set(state.recentItems.map((item) => item.key));
    state.recentItems = state.recentItems.concat(outcome.value.items.filter((item) => !shown.has(item.key)));
    state.historyCursor = cursorOf(outcome.value);
    state.errorMessage = "";
  } else {
    showFailure(page, outcome, "failHistory");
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
    state.errorMessage = failureText(page, reason, "failCapture");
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
    apiBaseUrl: inputValue(page, "api-base-url") || DEFAULT_API_BASE_URL,
    publicBaseUrl: inputValue(page, "public-base-url") || DEFAULT_PUBLIC_BASE_URL,
    shortcut: inputValue(page, "shortcut"),
    defaultCopyFormat: selected ? selected.value : "url",
  };
}

function rawValue(page: Page, id: string): string {
  return (page.doc.getElementById(id) as HTMLInputElement | null)?.value ?? "";
}

// A token pasted as the whole header value would be sent as "Bearer Bearer …" and refused by
// every request: only the token itself is kept.
export function bareToken(typed: string): string {
  return typed.trim().replace(/^bearer\s+/i, "").trim();
}

async function saveSettings(page: Page): Promise<void> {
  const { state } = page;
  const settings = readSettingsForm(page);
  const token = bareToken(inputValue(page, "api-token"));
  // What is in the fields is what stays there if the core refuses it.
  state.settingsDraft = {
    apiBaseUrl: rawValue(page, "api-base-url"),
    publicBaseUrl: rawValue(page, "public-base-url"),
    shortcut: rawValue(page, "shortcut"),
    defaultCopyFormat: settings.defaultCopyFormat,
    token: rawValue(page, "api-token"),
  };
  let step: FailureContext = "failSave";
  try {
    await page.bridge.invoke("save_settings", { settings });
    state.settingsProblem = null;
    // Only once the settings are stored, so a refused settings file never leaves a token without them.
    if (token) {
      step = "failToken";
      await page.bridge.invoke("set_api_token", { token });
      state.tokenConfigured = true;
    }
    state.pageSettings = settings;
    state.settingsDraft = null;
    await readShortcutProblem(page);
    // Where no shortcut of ours can work, the message says how to get one instead of promising it.
    state.statusMessage =
      state.shortcutByDesktop || state.shortcutProblem
        ? page.texts.text("settingsSavedBindInDesktop", { command: CAPTURE_COMMAND })
        : page.texts.text("settingsSaved");
    state.errorMessage = "";
  } catch (reason) {
    state.errorMessage = failureText(page, reason, step);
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
    state.errorMessage = failureText(page, reason, "failCopy");
    state.statusMessage = "";
  }
  page.render();
}

// A delete cannot be taken back on the host, so it takes a second click on the same button.
async function askToDelete(page: Page, key: string): Promise<void> {
  if (!key) return;
  const { state } = page;
  if (state.deleteArmed !== key) {
    state.deleteArmed = key;
    page.render();
    return;
  }
  state.deleteArmed = null;
  await deleteImage(page, key);
}

async function deleteImage(page: Page, key: string): Promise<void> {
  const { state } = page;
  const outcome = await hostRequest(page, () => page.bridge.invoke("delete_image", { key }), true);
  if (!outcome.ok) {
    showFailure(page, outcome, "failDelete");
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

// A settings file refused at start-up: the window says where it is broken.
export async function readSettingsProblem(page: Page): Promise<void> {
  try {
    page.state.settingsProblem = await page.bridge.invoke<string | null>("get_settings_problem");
  } catch {
    page.state.settingsProblem = null;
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
