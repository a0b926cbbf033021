import type { Bridge } from "./bridge";
import { renderCaptureView } from "./capture-view";
import { closeOverlay, type Page } from "./page";
import { refreshRecentUploads, renderSettingsView } from "./settings-view";
import {
  detectMac,
  initialPageState,
  type CaptureBackground,
  type CapturePreview,
  type DesktopSettings,
} from "./state";

// Both windows load this page; the window's label decides which view it shows.
export function start(bridge: Bridge, doc: Document): Promise<Page> {
  const root = doc.getElementById("app");
  if (!root) throw new Error("App root not found.");
  const win = doc.defaultView ?? window;
  const isCaptureWindow = bridge.windowLabel() === "capture";
  const isMac = detectMac(win.navigator);
  const page: Page = {
    bridge,
    doc,
    win,
    root,
    isMac,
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
  state.tokenConfigured = await bridge.invoke<boolean>("has_api_token");
  if (page.isCaptureWindow) {
    doc.documentElement.classList.add("capture-mode");
    doc.body.classList.add("capture-mode");
    await subscribeCaptureWindow(page);
  } else {
    await refreshRecentUploads(page);
    await bridge.listen<CapturePreview>("capture://preview-ready", (preview) => {
      state.captureState = {
        mode: "preview",
        selection: null,
        preview,
        backgroundDataUrl: null,
        status: "截图已完成，可以直接上传。",
        error: null,
      };
      page.render();
    });
  }
  page.render();
}

// The overlay page boots once, at start-up; settings and the token saved in the
// main window since then would otherwise never reach its preview panel (the
// default copy format of its first upload button among them).
async function refreshSessionFacts(page: Page): Promise<void> {
  try {
    const [settings, tokenConfigured] = await Promise.all([
      page.bridge.invoke<DesktopSettings>("get_settings"),
      page.bridge.invoke<boolean>("has_api_token"),
    ]);
    page.state.pageSettings = settings;
    page.state.tokenConfigured = tokenConfigured;
    // During a drag only the box is redrawn; the panel shows these once it appears.
    if (!page.state.dragging) page.render();
  } catch {
    // The panel keeps what it had; the next session tries again.
  }
}

async function subscribeCaptureWindow(page: Page): Promise<void> {
  const { bridge, state } = page;
  await bridge.listen<CaptureBackground>("capture://started", (payload) => {
    // A drag cut short by Escape never saw its mouse-up; it must not follow the pointer into this session.
    state.dragging = false;
    state.captureState = {
      mode: "selecting",
      selection: null,
      preview: null,
      backgroundDataUrl: payload.background.dataUrl,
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
      status: "",
      error: null,
    };
    page.render();
  });
  // The window is shown before the next picture arrives; a picture left from the
  // last session would stand there for a moment as if it were the desktop now.
  // Take it off the screen when the window goes away (the state keeps it).
  page.doc.addEventListener("visibilitychange", () => {
    if (page.doc.visibilityState !== "hidden") return;
    const backdrop = page.root.querySelector<HTMLElement>(".capture-backdrop");
    if (backdrop) backdrop.style.visibility = "hidden";
  });
  page.win.addEventListener("keydown", (event) => {
    if (event.key === "Escape") closeOverlay(page).catch(() => {});
  });
}
