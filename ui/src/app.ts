import type { Bridge } from "./bridge";
import { validWindows } from "./aim";
import { handleCaptureKey } from "./capture-keys";
import { renderCaptureView } from "./capture-view";
import { languageFor, textsFor } from "./messages";
import { closeOverlay, dropPictures, endSession, type Page } from "./page";
import { validMonitors } from "./placement";
import { showUploadProgress } from "./preview-panel";
import { pixelScaleOf } from "./selection";
import { forgetSharedSelection, receiveSelection, SELECTION_EVENT } from "./shared-selection";
import {
  discardSettingsDraft,
  readSettingsProblem,
  readShortcutBinding,
  readShortcutProblem,
  refreshRecentUploads,
  renderSettingsView,
} from "./settings-view";
import {
  detectMac,
  detectPlatform,
  initialPageState,
  type CaptureBackground,
  type CapturePreview,
  type DesktopSettings,
  type Rect,
  type UploadProgress,
} from "./state";

// Both windows load this page; the window's label decides which view it shows.
export function start(bridge: Bridge, doc: Document): Promise<Page> {
  const root = doc.getElementById("app");
  if (!root) throw new Error("App root not found.");
  const win = doc.defaultView ?? window;
  const isCaptureWindow = bridge.windowLabel() === "capture";
  const isMac = detectMac(win.navigator);
  const texts = textsFor(languageFor(win.navigator.language));
  doc.documentElement.lang = texts.language === "zh" ? "zh-CN" : "en";
  const page: Page = {
    bridge,
    doc,
    win,
    root,
    isMac,
    platform: detectPlatform(win.navigator),
    texts,
    isCaptureWindow,
    state: initialPageState(isMac),
    render: () => (isCaptureWindow ? renderCaptureView(page) : renderSettingsView(page)),
  };
  return boot(page).then(() => page);
}

async function boot(page: Page): Promise<void> {
  const { bridge, doc, state } = page;
  // Unguarded on purpose: without settings there is nothing sensible to show.
  state.pageSettings = await bridge.invoke<DesktopSettings>("get_settings");
  // Without a keyring to ask (none on the bus, or it refuses), the window still comes up and
  // says why, where the token would be entered.
  try {
    state.tokenConfigured = await bridge.invoke<boolean>("has_api_token");
  } catch (reason) {
    state.tokenConfigured = false;
    if (!page.isCaptureWindow) state.errorMessage = String(reason);
  }
  if (page.isCaptureWindow) {
    doc.documentElement.classList.add("capture-mode");
    doc.body.classList.add("capture-mode");
    await subscribeCaptureWindow(page);
  } else {
    // Not waited for: a host that never answers must not keep the window empty. Without a token
    // there is nothing to list; the view says what to do first instead.
    if (state.tokenConfigured) void refreshRecentUploads(page, { announce: false, report: false });
    await readSettingsProblem(page);
    await readShortcutProblem(page);
    await readShortcutBinding(page);
    // An image of ours went up (from the overlay, or a command line through this program): the
    // list shows it without a click on Refresh.
    await bridge.listen("uploads://changed", () => {
      // It went up with the stored token, whoever stored it.
      state.tokenConfigured = true;
      void refreshRecentUploads(page, { announce: false, report: false });
    });
    // The core tells of something the user is waiting on outside our windows (the desktop's own
    // question before a first screenshot), and how it ended.
    await bridge.listen<{ text?: unknown; error?: unknown }>("app://notice", (notice) => {
      if (!notice || typeof notice.text !== "string") return;
      state.desktopNotice = { text: notice.text, error: notice.error === true };
      page.render();
    });
    await bridge.listen<CapturePreview>("capture://preview-ready", (preview) => {
      endSession(page);
      state.captureState = {
        mode: "preview",
        selection: null,
        preview,
        backgroundDataUrl: null,
        status: page.texts.text("captureDone"),
        error: null,
      };
      page.render();
    });
    await listenForProgress(page);
    watchMainWindowVisibility(page);
  }
  page.render();
}

function listenForProgress(page: Page): Promise<unknown> {
  return page.bridge.listen<UploadProgress>("capture://progress", (progress) => {
    const { state } = page;
    if (state.uploadsRunning === 0 || !progress) return;
    const { sent, total } = progress;
    if (!Number.isFinite(sent) || !Number.isFinite(total) || sent < 0 || total < 0) return;
    state.uploadProgress = { sent, total };
    showUploadProgress(page);
  });
}

// Typed settings survive every action; they go when the user closes the window. The window is also
// hidden while a capture started from it runs, which is no closing.
function watchMainWindowVisibility(page: Page): void {
  page.doc.addEventListener("visibilitychange", () => {
    const { state } = page;
    if (page.doc.visibilityState === "hidden") {
      if (state.hiddenForCapture) return;
      // What the status said belongs to that visit; the next one starts without it.
      state.statusMessage = "";
      state.errorMessage = "";
      state.deleteArmed = null;
      discardSettingsDraft(page);
      page.render();
    } else {
      const back = state.hiddenForCapture;
      state.hiddenForCapture = false;
      // Opened again later: the list is asked for afresh, as the host may hold more by now.
      if (!back && state.tokenConfigured) void refreshRecentUploads(page, { announce: false, report: false });
    }
  });
}

// The overlay page boots once, at start-up; settings and the token saved in the
// main window since then would otherwise never reach its preview panel (the
// default copy format of its first upload button among them).
async function refreshSessionFacts(page: Page): Promise<void> {
  const session = page.state.session;
  try {
    const [settings, tokenConfigured] = await Promise.all([
      page.bridge.invoke<DesktopSettings>("get_settings"),
      page.bridge.invoke<boolean>("has_api_token"),
    ]);
    page.state.pageSettings = settings;
    page.state.tokenConfigured = tokenConfigured;
    // During a drag only the box is redrawn; the panel shows these once it appears.
    if (!page.state.dragging && page.state.session === session) page.render();
  } catch {
    // The panel keeps what it had; the next session tries again.
  }
}

async function subscribeCaptureWindow(page: Page): Promise<void> {
  const { bridge, state } = page;
  await bridge.listen<CaptureBackground>("capture://started", (payload) => {
    // A drag cut short by Escape never saw its mouse-up; it must not follow the pointer into this session.
    endSession(page);
    const { background } = payload;
    const pointer = payload.pointer && Number.isFinite(payload.pointer.x) && Number.isFinite(payload.pointer.y) ? payload.pointer : null;
    const picture = { width: background.width, height: background.height };
    const viewport = validViewport(payload.viewport, picture);
    state.captureScreen = {
      picture,
      monitors: validMonitors(payload.monitors),
      pointer,
      selectionMonitor: null,
      windows: validWindows(payload.windows),
      ...(viewport ? { viewport } : {}),
    };
    forgetSharedSelection(page);
    // The window under the pointer is outlined and magnified before the pointer first moves.
    const scale = pixelScaleOf(page.win, viewport ?? picture);
    state.hover = pointer
      ? { client: { x: pointer.x / scale.x, y: pointer.y / scale.y }, pixel: { x: Math.trunc(pointer.x), y: Math.trunc(pointer.y) } }
      : null;
    state.captureState = {
      mode: "selecting",
      selection: null,
      preview: null,
      backgroundDataUrl: background.dataUrl,
      // A window showing part of the desktop is handed only that part's pixels.
      backgroundPixels: viewport?.pixelsUrl
        ? { pixelsUrl: viewport.pixelsUrl, x: viewport.x, y: viewport.y, width: viewport.width, height: viewport.height }
        : background.pixelsUrl
          ? { pixelsUrl: background.pixelsUrl, width: background.width, height: background.height }
          : undefined,
      status: "",
      error: null,
    };
    page.render();
    void refreshSessionFacts(page);
  });
  await bridge.listen<CapturePreview>("capture://preview-ready", (preview) => {
    state.captureState = {
      mode: "preview",
      selection: null,
      preview,
      backgroundDataUrl: state.captureState.backgroundDataUrl,
      backgroundPixels: state.captureState.backgroundPixels,
      status: "",
      error: null,
    };
    page.render();
  });
  await bridge.listen(SELECTION_EVENT, (shared) => receiveSelection(page, shared));
  await listenForProgress(page);
  // The window is shown before the next picture arrives; a picture left from the
  // last session would stand there for a moment as if it were the desktop now.
  // Take it off the screen when the window goes away, and let go of it.
  page.doc.addEventListener("visibilitychange", () => {
    if (page.doc.visibilityState !== "hidden") return;
    const backdrop = page.root.querySelector<HTMLElement>(".capture-backdrop");
    if (backdrop) backdrop.style.visibility = "hidden";
    endSession(page);
    dropPictures(page);
  });
  // A window showing part of the desktop lays the whole out in pixels of its own size, which the
  // window system may set only after the picture came.
  page.win.addEventListener("resize", () => {
    if (page.state.captureScreen?.viewport && !page.state.dragging) page.render();
  });
  page.win.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeOverlay(page).catch(() => {});
    else handleCaptureKey(page, event);
  });
}

// The part of the picture a window shows, kept within the picture; none when it shows the whole.
function validViewport(
  viewport: CaptureBackground["viewport"],
  picture: { width: number; height: number },
): (Rect & { pixelsUrl?: string }) | null {
  if (!viewport || typeof viewport !== "object") return null;
  const { x, y, width, height } = viewport;
  if (![x, y, width, height].every((v) => Number.isInteger(v))) return null;
  if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > picture.width || y + height > picture.height) return null;
  const pixelsUrl = typeof viewport.pixelsUrl === "string" && viewport.pixelsUrl ? viewport.pixelsUrl : undefined;
  return { x, y, width, height, ...(pixelsUrl ? { pixelsUrl } : {}) };
}
