import { styleOf } from "./dom";
import { escapeHtml } from "./escape";
import { bindMarkToolbar, copyImage, markToolbarMarkup, pictureBusy } from "./marking";
import type { MessageKey } from "./messages";
import { mixedScaleOf } from "./own-pixels";
import { closeOverlay, endSession, failureText, type Page } from "./page";
import { captureScale } from "./viewport";
import { configuredHostName, idleCaptureState, type UploadProgress, type UploadResponse } from "./state";

export interface PanelVariant {
  frameClass: string;
  title(page: Page): string;
  // Over the selection it may be folded away, to see and mark what lies beneath.
  foldable: boolean;
}

export const OVERLAY_PANEL: PanelVariant = {
  frameClass: "preview-shell",
  title: (page) => page.texts.text("panelTitleOverlay", { host: configuredHostName(page.state.pageSettings) }),
  foldable: true,
};
export const MAIN_PANEL: PanelVariant = {
  frameClass: "preview-card",
  title: (page) => page.texts.text("panelTitleMain"),
  foldable: false,
};

interface PanelButton {
  id: string;
  className: string;
  label: MessageKey;
  action(page: Page): Promise<void>;
  // Uses the capture's picture, so waits while it is about to change.
  usesPicture?: boolean;
  hint?: MessageKey;
}

const BUTTONS: readonly PanelButton[] = [
  {
    id: "upload-default",
    className: "button-primary",
    label: "uploadDefault",
    action: (page) => upload(page, page.state.pageSettings.defaultCopyFormat),
    usesPicture: true,
  },
  {
    id: "upload-url",
    className: "button-secondary",
    label: "uploadUrl",
    action: (page) => upload(page, "url"),
    usesPicture: true,
  },
  {
    id: "upload-markdown",
    className: "button-secondary",
    label: "uploadMarkdown",
    action: (page) => upload(page, "markdown"),
    usesPicture: true,
  },
  { id: "save-local", className: "button-secondary", label: "saveLocal", action: saveAs, usesPicture: true },
  {
    id: "copy-image",
    className: "button-secondary",
    label: "copyImage",
    action: copyImage,
    usesPicture: true,
    hint: "copyImageHint",
  },
  { id: "retake", className: "button-secondary", label: "retake", action: retake },
  { id: "cancel-capture", className: "button-danger", label: "cancelCapture", action: cancel },
];

const CANCEL_UPLOAD_ID = "cancel-upload";

// The preview image is a slot filled by setContent under this name.
export const PREVIEW_SLOT = "preview";

export function previewPanelMarkup(page: Page, variant: PanelVariant, frameStyle = ""): string {
  const { captureState, pageSettings, tokenConfigured } = page.state;
  const { text } = page.texts;
  const preview = captureState.preview;
  if (!preview) return "";
  const copyFormatText = text(pageSettings.defaultCopyFormat === "url" ? "formatNameUrl" : "formatNameMarkdown");
  const busy = pictureBusy(page);
  const buttons = BUTTONS.map(
    (button) =>
      `<button type="button" id="${button.id}" class="${button.className}"` +
      (button.hint ? ` title="${escapeHtml(text(button.hint))}"` : "") +
      (button.usesPicture && busy ? " disabled" : "") +
      `>${escapeHtml(text(button.label))}</button>`,
  ).join("");
  const statusText = captureState.error ? captureState.error : captureState.status;
  const statusLine = statusText
    ? `<div class="preview-status${captureState.error ? " error" : ""}">${escapeHtml(statusText)}</div>`
    : "";
  const fold = variant.foldable
    ? `<button type="button" id="fold-panel" class="button-secondary panel-fold">${escapeHtml(text("foldPanel"))}</button>`
    : "";
  const mode = page.isMac ? text("modeMac") : text("modePlatform", { platform: page.platform });
  const region = captureState.region;
  const mixed = region && page.state.captureScreen ? mixedScaleOf(page.state.captureScreen.monitors, region) : null;
  // The scale as the desktop names it: picture pixels per logical pixel times own pixels per picture pixel.
  const mixedNote =
    mixed === null
      ? ""
      : `<span class="preview-mixed-scale">${escapeHtml(
          text("mixedScales", { scale: String(Number((mixed * captureScale(page).x).toFixed(2))) }),
        )}</span>`;
  return (
    `<div class="${variant.frameClass}"${styleOf(frameStyle)}>` +
    `<div class="preview-layout">` +
    `<img class="preview-image" data-slot="${PREVIEW_SLOT}" alt="${escapeHtml(text("previewAlt"))}">` +
    `<div>` +
    `<div class="preview-heading"><h2 class="preview-title">${escapeHtml(variant.title(page))}</h2>${fold}</div>` +
    `<p class="preview-subtitle">${escapeHtml(text("panelSubtitle", { format: copyFormatText }))}</p>` +
    `<div class="preview-meta">` +
    `<span>${preview.width} × ${preview.height}</span>` +
    `<span>${escapeHtml(pageSettings.apiBaseUrl)}</span>` +
    `<span>${escapeHtml(mode)}</span>` +
    `<span>${escapeHtml(text(tokenConfigured ? "tokenSet" : "tokenMissing"))}</span>` +
    mixedNote +
    `</div>` +
    markToolbarMarkup(page) +
    `<div class="preview-actions">${buttons}</div>` +
    statusLine +
    progressMarkup(page) +
    `</div></div></div>`
  );
}

// Sizes in the units a user reads at a glance; the same in every language.
export function formatBytes(bytes: number): string {
  if (bytes < 1024) return `${Math.round(bytes)} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

function progressText(page: Page, progress: UploadProgress | null): string {
  if (!progress) return "";
  const percent = progress.total > 0 ? Math.min(100, Math.floor((progress.sent / progress.total) * 100)) : 0;
  return page.texts.text("uploadProgress", {
    sent: formatBytes(progress.sent),
    total: formatBytes(progress.total),
    percent,
  });
}

function progressMarkup(page: Page): string {
  const { uploadsRunning, uploadProgress } = page.state;
  if (uploadsRunning === 0) return "";
  const bar =
    uploadProgress && uploadProgress.total > 0
      ? `<progress max="${uploadProgress.total}" value="${Math.min(uploadProgress.sent, uploadProgress.total)}"></progress>`
      : `<progress></progress>`;
  return (
    `<div class="upload-progress">${bar}` +
    `<span class="upload-progress-text">${escapeHtml(progressText(page, uploadProgress))}</span>` +
    `<button type="button" id="${CANCEL_UPLOAD_ID}" class="button-danger">${escapeHtml(page.texts.text("cancelUpload"))}</button>` +
    `</div>`
  );
}

// Progress comes many times a second: only the bar and its text change, so that a button the user
// is pressing is not replaced under the pointer.
export function showUploadProgress(page: Page): void {
  const progress = page.state.uploadProgress;
  const text = page.root.querySelector<HTMLElement>(".upload-progress-text");
  const bar = page.root.querySelector<HTMLProgressElement>(".upload-progress progress");
  if (!progress || !text || !bar) return;
  text.textContent = progressText(page, progress);
  if (progress.total > 0) {
    bar.max = progress.total;
    bar.value = Math.min(progress.sent, progress.total);
  }
}

export function bindPreviewPanel(page: Page): void {
  for (const button of BUTTONS) {
    const element = page.doc.getElementById(button.id);
    if (element) element.onclick = () => void button.action(page);
  }
  const cancelUpload = page.doc.getElementById(CANCEL_UPLOAD_ID);
  if (cancelUpload) cancelUpload.onclick = () => void cancelUploads(page);
  bindMarkToolbar(page);
}

function formatName(page: Page, copyFormat: string): string {
  return page.texts.text(copyFormat === "markdown" ? "formatNameMarkdown" : "formatNameUrl");
}

// One upload per capture at a time: a click on an upload button while one runs sends nothing
// more, it only picks what the running one copies when it is done.
async function upload(page: Page, copyFormat: string): Promise<void> {
  const { state } = page;
  const { text } = page.texts;
  if (state.uploadsRunning > 0) {
    if (state.uploadFormat === copyFormat) return;
    state.uploadFormat = copyFormat;
    state.captureState.status = text("uploadSwitched", { format: formatName(page, copyFormat) });
    state.captureState.error = null;
    page.render();
    return;
  }
  const session = state.session;
  state.uploadProgress = null;
  state.uploadCancelRequested = false;
  state.uploadsRunning = 1;
  state.uploadFormat = copyFormat;
  state.captureState.status = text("uploading");
  state.captureState.error = null;
  page.render();
  let response: UploadResponse | null = null;
  let failure: unknown = null;
  try {
    response = await page.bridge.invoke<UploadResponse>("upload_current_capture", { copyFormat });
  } catch (reason) {
    failure = reason;
  }
  // A reply for a session that has ended (Escape, cancel, retake, a new capture) changes nothing.
  if (state.session !== session) return;
  const wanted = state.uploadFormat ?? copyFormat;
  if (response && wanted !== copyFormat) {
    // The core copied what the first click asked for; the later click decides.
    try {
      await page.bridge.invoke("copy_text", { value: wanted === "markdown" ? response.markdown : response.url });
      copyFormat = wanted;
    } catch (reason) {
      failure = reason;
      response = null;
    }
    if (state.session !== session) return;
  }
  state.uploadsRunning = 0;
  state.uploadFormat = null;
  if (response) {
    const done = copyFormat === "markdown" ? "uploadDoneMarkdown" : "uploadDoneUrl";
    state.captureState.status = text(done, { url: response.url });
    state.captureState.error = null;
  } else if (state.uploadCancelRequested) {
    state.captureState.status = text("uploadCancelled");
    state.captureState.error = null;
  } else {
    state.captureState.error = failureText(page, failure, "failUpload");
    state.captureState.status = "";
  }
  state.uploadProgress = null;
  state.uploadCancelRequested = false;
  page.render();
}

async function cancelUploads(page: Page): Promise<void> {
  const { state } = page;
  const session = state.session;
  state.uploadCancelRequested = true;
  try {
    await page.bridge.invoke("cancel_upload");
  } catch (reason) {
    if (state.session !== session) return;
    state.uploadCancelRequested = false;
    state.captureState.error = failureText(page, reason, "failUpload");
    state.captureState.status = "";
    page.render();
  }
}

// A save that fails is reported in the panel: a silently missing file is worse than a message.
async function saveAs(page: Page): Promise<void> {
  const { state } = page;
  const session = state.session;
  let message: { status: string } | { error: string };
  try {
    const filePath = await page.bridge.saveDialog({ defaultPath: `Vorel-${Date.now()}.png` });
    if (!filePath) return;
    await page.bridge.invoke("save_current_capture", { filePath });
    message = { status: page.texts.text("savedLocal", { path: filePath }) };
  } catch (reason) {
    message = { error: failureText(page, reason, "failSaveLocal") };
  }
  if (state.session !== session) return;
  state.captureState.status = "status" in message ? message.status : "";
  state.captureState.error = "error" in message ? message.error : null;
  page.render();
}

async function retake(page: Page): Promise<void> {
  // The core drops the capture and aborts its uploads: whatever they answer belongs to the past.
  endSession(page);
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
    backgroundPixels: state.captureState.backgroundPixels,
    status: "",
    error: null,
  };
  if (state.captureScreen) state.captureScreen.selectionMonitor = null;
  page.render();
}

async function cancel(page: Page): Promise<void> {
  endSession(page);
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
