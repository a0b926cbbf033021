import { setContent } from "./dom";
import { escapeHtml } from "./escape";
import { failureText, type Page } from "./page";
import { errorStyle, helpStyle, largestShare, panelStyle, pointerMonitor } from "./placement";
import { bindPreviewPanel, OVERLAY_PANEL, PREVIEW_SLOT, previewPanelMarkup } from "./preview-panel";
import {
  isExact,
  isTooSmall,
  likelyPixel,
  pixelScaleOf,
  pointerRanges,
  rectBetween,
  selectionBetween,
  selectionStyle,
  toCssPixels,
  within,
  type PixelScale,
} from "./selection";
import type { CapturePreview, MonitorInfo, Point, PointerSample, Rect } from "./state";

const BACKDROP_SLOT = "backdrop";

function scaleOf(page: Page): PixelScale {
  return pixelScaleOf(page.win, page.state.captureScreen?.picture ?? null);
}

function helpMonitor(page: Page): MonitorInfo | null {
  const screen = page.state.captureScreen;
  return screen ? pointerMonitor(screen.monitors, screen.pointer) : null;
}

const styleAttribute = (style: string) => (style ? ` style="${escapeHtml(style)}"` : "");

export function renderCaptureView(page: Page): void {
  const capture = page.state.captureState;
  const { text } = page.texts;
  const selecting = capture.mode === "selecting";
  const scale = scaleOf(page);
  const help = helpMonitor(page);
  const panelMonitor = page.state.captureScreen?.selectionMonitor ?? help;
  const box = capture.selection ? selectionBox(page) : null;
  const markup =
    `<main class="capture-root">` +
    (capture.backgroundDataUrl
      ? `<img class="capture-backdrop" data-slot="${BACKDROP_SLOT}" alt="${escapeHtml(text("backdropAlt"))}">`
      : `<div class="capture-backdrop capture-backdrop-fallback"></div>`) +
    (selecting
      ? `<div class="capture-help"${styleAttribute(helpStyle(help, scale))}>${escapeHtml(text("captureHelp"))}</div>`
      : "") +
    // Without this line a rejected drag or a failed grab would leave the user with no clue.
    (selecting && capture.error
      ? `<div class="capture-error"${styleAttribute(errorStyle(help, scale))}>${escapeHtml(capture.error)}</div>`
      : "") +
    (box ? `<div class="selection-box" style="${selectionStyle(box)}"></div>` : "") +
    (capture.preview ? previewPanelMarkup(page, OVERLAY_PANEL, panelStyle(panelMonitor, scale)) : "") +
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
  page.win.onmouseup = (event) => void endDrag(page, event);
}

// Screen coordinates are taken relative to the window; at scale 1 they name the physical pixel
// even where a font DPI setting makes a CSS pixel larger than a screen pixel.
function sampleOf(page: Page, event: MouseEvent): PointerSample {
  const origin = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);
  const left = origin(page.win.screenX);
  const top = origin(page.win.screenY);
  const screenX = origin(event.screenX);
  const screenY = origin(event.screenY);
  return {
    clientX: event.clientX,
    clientY: event.clientY,
    screenX: screenX !== null && left !== null ? screenX - left : null,
    screenY: screenY !== null && top !== null ? screenY - top : null,
  };
}

function beginDrag(page: Page, event: MouseEvent): void {
  const { state } = page;
  const capture = state.captureState;
  if (capture.mode !== "selecting") return;
  state.dragging = true;
  state.dragStartX = event.clientX;
  state.dragStartY = event.clientY;
  state.dragStart = sampleOf(page, event);
  state.dragEnd = state.dragStart;
  capture.selection = { x: event.clientX, y: event.clientY, width: 0, height: 0 };
  capture.error = null;
  capture.status = "";
  page.root.querySelector(".capture-error")?.remove();
  updateSelectionBox(page);
}

function moveDrag(page: Page, event: MouseEvent): void {
  const { state } = page;
  if (!state.dragging || state.captureState.mode !== "selecting") return;
  state.dragEnd = sampleOf(page, event);
  state.captureState.selection = selectionBetween(state.dragStartX, state.dragStartY, event.clientX, event.clientY);
  updateSelectionBox(page);
}

// The physical rectangle the drag covers: the pixels under both end points and all between.
function physicalSelection(page: Page, exact: { press: Point; release: Point } | null): Rect | null {
  const { dragStart, dragEnd, captureScreen } = page.state;
  if (!dragStart || !dragEnd) return null;
  const scale = scaleOf(page);
  const picture = captureScreen?.picture ?? null;
  if (exact) return rectBetween(exact.press, exact.release, picture);
  return rectBetween(likelyPixel(pointerRanges(dragStart, scale)), likelyPixel(pointerRanges(dragEnd, scale)), picture);
}

// What the box shows is what will be grabbed.
function selectionBox(page: Page, exact: { press: Point; release: Point } | null = null): Rect | null {
  const physical = physicalSelection(page, exact);
  return physical ? toCssPixels(physical, scaleOf(page)) : page.state.captureState.selection;
}

interface DragPoints {
  press: Point;
  release: Point;
}

// Where the page cannot tell which physical pixel the pointer was over (a CSS pixel spanning
// several, as at scale 2), the window system knows: the core keeps the physical positions of the
// last press and release on the overlay. They count only where they agree with the page's own
// view of the drag, and an older core without them leaves the page's best guess.
async function exactDragPoints(page: Page): Promise<DragPoints | null> {
  const { dragStart, dragEnd } = page.state;
  if (!dragStart || !dragEnd) return null;
  const scale = scaleOf(page);
  const start = pointerRanges(dragStart, scale);
  const end = pointerRanges(dragEnd, scale);
  if (isExact(start) && isExact(end)) return null;
  try {
    const points = await page.bridge.invoke<DragPoints | null>("get_drag_points");
    if (points && points.press && points.release && within(points.press, start) && within(points.release, end)) {
      return { press: points.press, release: points.release };
    }
  } catch {
    // No such command, or nothing recorded: the page's own coordinates stand.
  }
  return null;
}

async function endDrag(page: Page, event: MouseEvent): Promise<void> {
  const { state } = page;
  const selection = state.captureState.selection;
  if (!state.dragging || !selection) return;
  state.dragging = false;
  if (state.captureState.mode === "selecting" && Number.isFinite(event.clientX) && Number.isFinite(event.clientY)) {
    state.dragEnd = sampleOf(page, event);
    state.captureState.selection = selectionBetween(state.dragStartX, state.dragStartY, event.clientX, event.clientY);
  }
  const chosen = state.captureState.selection ?? selection;
  const texts = page.texts;
  if (isTooSmall(chosen)) {
    state.captureState.error = texts.text("selectionTooSmall");
    state.captureState.selection = null;
    page.render();
    return;
  }
  const session = state.session;
  state.captureState.status = texts.text("readingScreen");
  state.captureState.error = null;
  page.render();
  const exact = await exactDragPoints(page);
  if (state.session !== session) return;
  const rect = physicalSelection(page, exact);
  if (!rect) return;
  if (state.captureScreen) state.captureScreen.selectionMonitor = largestShare(state.captureScreen.monitors, rect);
  const box = selectionBox(page, exact);
  const shown = page.root.querySelector<HTMLElement>(".selection-box");
  if (box && shown) shown.setAttribute("style", selectionStyle(box));
  let preview: CapturePreview | null = null;
  let failure: string | null = null;
  try {
    await showOnlyTheDesktop(page);
    preview = await page.bridge.invoke<CapturePreview>("complete_capture_selection", { rect });
  } catch (reason) {
    failure = failureText(page, reason);
  }
  // The overlay was closed or opened afresh meanwhile: that session's view is gone.
  if (state.session !== session) return;
  const capture = state.captureState;
  if (preview) {
    capture.mode = "preview";
    capture.preview = preview;
    capture.error = null;
  } else {
    capture.error = failure;
  }
  capture.selection = null;
  capture.status = "";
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
  box.setAttribute("style", selectionStyle(selectionBox(page) ?? selection));
}
