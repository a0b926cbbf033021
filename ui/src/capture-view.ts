import { setContent } from "./dom";
import { escapeHtml } from "./escape";
import { failureText, type Page } from "./page";
import { bindPreviewPanel, OVERLAY_PANEL, PREVIEW_SLOT, previewPanelMarkup } from "./preview-panel";
import {
  devicePixelRatioOf,
  isTooSmall,
  selectionBetween,
  selectionStyle,
  toPhysicalPixels,
} from "./selection";
import type { CapturePreview } from "./state";

const BACKDROP_SLOT = "backdrop";

export function renderCaptureView(page: Page): void {
  const capture = page.state.captureState;
  const selecting = capture.mode === "selecting";
  const markup =
    `<main class="capture-root">` +
    (capture.backgroundDataUrl
      ? `<img class="capture-backdrop" data-slot="${BACKDROP_SLOT}" alt="desktop background">`
      : `<div class="capture-backdrop capture-backdrop-fallback"></div>`) +
    (selecting ? `<div class="capture-help">拖动鼠标选区截图，按 Esc 取消</div>` : "") +
    // Without this line a rejected drag or a failed grab would leave the user with no clue.
    (selecting && capture.error ? `<div class="capture-error">${escapeHtml(capture.error)}</div>` : "") +
    (capture.selection ? `<div class="selection-box" style="${selectionStyle(capture.selection)}"></div>` : "") +
    (capture.preview ? previewPanelMarkup(page, OVERLAY_PANEL) : "") +
    `</main>`;
  setContent(page.root, markup, {
    [BACKDROP_SLOT]: capture.backgroundDataUrl,
    [PREVIEW_SLOT]: capture.preview?.dataUrl,
  });
  // A picture hidden when the window went away is shown again by the next render.
  page.root.querySelector<HTMLElement>(".capture-backdrop")?.style.removeProperty("visibility");
  if (selecting) attachSelectionHandlers(page);
  if (capture.preview) bindPreviewPanel(page);
}

// Assigned as the single handler of their kind, so each render replaces the previous ones.
function attachSelectionHandlers(page: Page): void {
  const surface = page.root.querySelector<HTMLElement>(".capture-root");
  if (surface) surface.onmousedown = (event) => beginDrag(page, event);
  page.win.onmousemove = (event) => moveDrag(page, event);
  page.win.onmouseup = () => void endDrag(page);
}

function beginDrag(page: Page, event: MouseEvent): void {
  const { state } = page;
  const capture = state.captureState;
  if (capture.mode !== "selecting") return;
  state.dragging = true;
  state.dragStartX = event.clientX;
  state.dragStartY = event.clientY;
  capture.selection = { x: event.clientX, y: event.clientY, width: 0, height: 0 };
  capture.error = null;
  capture.status = "";
  page.root.querySelector(".capture-error")?.remove();
  updateSelectionBox(page);
}

function moveDrag(page: Page, event: MouseEvent): void {
  const { state } = page;
  if (!state.dragging || state.captureState.mode !== "selecting") return;
  state.captureState.selection = selectionBetween(state.dragStartX, state.dragStartY, event.clientX, event.clientY);
  updateSelectionBox(page);
}

async function endDrag(page: Page): Promise<void> {
  const { state } = page;
  const selection = state.captureState.selection;
  if (!state.dragging || !selection) return;
  state.dragging = false;
  if (isTooSmall(selection)) {
    state.captureState.error = "选区太小，请重新框选。";
    state.captureState.selection = null;
    page.render();
    return;
  }
  state.captureState.status = "正在读取屏幕内容…";
  state.captureState.error = null;
  page.render();
  const rect = toPhysicalPixels(selection, devicePixelRatioOf(page.win));
  try {
    await showOnlyTheDesktop(page);
    const preview = await page.bridge.invoke<CapturePreview>("complete_capture_selection", { rect });
    const capture = state.captureState;
    capture.mode = "preview";
    capture.preview = preview;
    capture.selection = null;
    capture.status = "";
    capture.error = null;
  } catch (reason) {
    const capture = state.captureState;
    capture.error = failureText(reason);
    capture.status = "";
    capture.selection = null;
  }
  page.render();
}

// The grab reads the screen, and the screen shows this page. Take the page's own
// drawing (frame, shade, help line) off the picture and let it reach the screen,
// so that the capture holds the desktop's pixels and not ours. The next render
// brings the drawing back.
async function showOnlyTheDesktop(page: Page): Promise<void> {
  page.root.querySelector(".capture-root")?.classList.add("grabbing");
  await nextPaint(page.win);
  await nextPaint(page.win);
  // The page has drawn its frame; the window shows it a frame or two later,
  // and the grab runs on that same window thread, so give it that time.
  await new Promise((resolve) => page.win.setTimeout(resolve, PRESENT_DELAY_MS));
}

const PRESENT_DELAY_MS = 150;

function nextPaint(win: Window): Promise<void> {
  return new Promise((resolve) => {
    if (typeof win.requestAnimationFrame === "function") {
      win.requestAnimationFrame(() => win.setTimeout(resolve, 0));
    } else {
      win.setTimeout(resolve, 0);
    }
  });
}

// During a drag only the box moves; rebuilding the view would reload the desktop picture.
export function updateSelectionBox(page: Page): void {
  const surface = page.root.querySelector(".capture-root");
  if (!surface) return;
  const selection = page.state.captureState.selection;
  let box = surface.querySelector<HTMLElement>(".selection-box");
  if (!selection) {
    box?.remove();
    return;
  }
  if (!box) {
    box = page.doc.createElement("div");
    box.className = "selection-box";
    surface.appendChild(box);
  }
  box.setAttribute("style", selectionStyle(selection));
}
