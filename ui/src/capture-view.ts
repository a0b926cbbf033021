import { sizeLabelPlace, sizeText, windowAt } from "./aim";
import { setContent, setStyle, styleOf } from "./dom";
import { escapeHtml } from "./escape";
import { failureText, type Page } from "./page";
import {
  errorStyle,
  helpStyle,
  largestShare,
  monitorCssBox,
  panelPlacement,
  panelStyle,
  placeStyle,
  pointerMonitor,
} from "./placement";
import { mirroredBox, shareSelection } from "./shared-selection";
import { ownSize } from "./own-pixels";
import { backdropStyle, captureScale, desktopClient, desktopSample, rootStyle, shownMonitors } from "./viewport";
import { scheduleMagnifier, showMagnifier } from "./magnifier";
import { applyMarks, attachMarkingHandlers, bindTextDraft, MARKED_SLOT, markingLayerMarkup, markingOf } from "./marking";
import { bindPreviewPanel, OVERLAY_PANEL, PREVIEW_SLOT, previewPanelMarkup } from "./preview-panel";
import {
  isExact,
  isTooSmall,
  likelyPixel,
  MIN_SELECTION_SIZE,
  picturePixel,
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
  return captureScale(page);
}

function helpMonitor(page: Page): MonitorInfo | null {
  const screen = page.state.captureScreen;
  return screen ? pointerMonitor(screen.monitors, screen.pointer) : null;
}

// A message about what the user just did shows where they did it: on a monitor of this window.
function errorMonitor(page: Page): MonitorInfo | null {
  const screen = page.state.captureScreen;
  return screen ? pointerMonitor(shownMonitors(screen), page.state.hover?.pixel ?? screen.pointer) : null;
}

function panelMonitor(page: Page): MonitorInfo | null {
  return page.state.captureScreen?.selectionMonitor ?? helpMonitor(page);
}

export function renderCaptureView(page: Page): void {
  const capture = page.state.captureState;
  const { text } = page.texts;
  const selecting = capture.mode === "selecting";
  const scale = scaleOf(page);
  const monitors = page.state.captureScreen?.monitors ?? [];
  const help = helpMonitor(page);
  const shown = shownRect(page);
  const box = shown ? toCssPixels(shown, scale) : capture.selection;
  const mirrored = box ? null : mirroredBox(page);
  const snap = selecting && !capture.selection && !capture.target && !mirrored ? hoveredWindow(page) : null;
  const markup =
    `<main class="capture-root"${styleOf(rootStyle(page))}>` +
    (capture.backgroundPixels
      ? `<canvas class="capture-backdrop" data-slot="${BACKDROP_SLOT}" role="img" aria-label="${escapeHtml(text("backdropAlt"))}"></canvas>`
      : capture.backgroundDataUrl
      ? `<img class="capture-backdrop" data-slot="${BACKDROP_SLOT}" alt="${escapeHtml(text("backdropAlt"))}">`
      : `<div class="capture-backdrop capture-backdrop-fallback"></div>`) +
    (selecting && !mirrored?.settled
      ? `<div class="capture-help"${styleOf(helpStyle(help, scale))}>${escapeHtml(text("captureHelp"))}</div>`
      : "") +
    // Without this line a rejected drag or a failed grab would leave the user with no clue.
    (selecting && capture.error
      ? `<div class="capture-error"${styleOf(errorStyle(errorMonitor(page), scale))}>${escapeHtml(capture.error)}</div>`
      : "") +
    (snap ? `<div class="snap-outline"${styleOf(selectionStyle(toCssPixels(snap, scale)))}></div>` : "") +
    (box ? `<div class="${boxClass(page)}"${styleOf(selectionStyle(box))}></div>` : "") +
    (capture.mode === "preview" ? markingLayerMarkup(page, scale) : "") +
    (box && shown ? sizeLabelMarkup(box, shown, monitors) : "") +
    (mirrored ? mirroredMarkup(mirrored.rect, mirrored.settled, scale, monitors) : "") +
    overlayPanelMarkup(page, scale) +
    `</main>`;
  setContent(page.root, markup, {
    [BACKDROP_SLOT]: capture.backgroundPixels ?? capture.backgroundDataUrl,
    [PREVIEW_SLOT]: capture.preview?.dataUrl,
    [MARKED_SLOT]: capture.marking?.marked?.dataUrl,
  });
  // A picture hidden when the window went away is shown again by the next render. Every picture,
  // new or kept from the last render, is placed here: the window may have another size by now.
  const backdrop = page.root.querySelector<HTMLElement>(".capture-backdrop");
  const placed = backdropStyle(page);
  if (backdrop && placed) setStyle(backdrop, placed);
  backdrop?.style.removeProperty("visibility");
  if (selecting) {
    attachSelectionHandlers(page);
    showMagnifier(page);
  }
  if (capture.mode === "preview") {
    attachMarkingHandlers(page);
    bindTextDraft(page);
  }
  if (capture.preview) {
    placePanel(page, scale);
    bindPreviewPanel(page);
    bindPanelFold(page);
  }
  shareSelection(page, shown, capture.mode === "preview" && !capture.target);
}

// Until the panel has been measured in place, a panel this tall is assumed.
const NOMINAL_PANEL_HEIGHT = 424;
const FOLDED_PANEL = { width: 240, height: 60 };

function panelKey(page: Page, monitor: MonitorInfo | null, scale: PixelScale): string {
  const capture = page.state.captureState;
  return JSON.stringify([shownRect(page), monitor, scale, Boolean(capture.panelFolded)]);
}

function overlayPanelMarkup(page: Page, scale: PixelScale): string {
  const capture = page.state.captureState;
  if (!capture.preview) return "";
  const monitor = panelMonitor(page);
  const kept = capture.panelPlace?.key === panelKey(page, monitor, scale) ? capture.panelPlace.style : null;
  const style = kept ?? panelStyle(monitor, scale);
  if (capture.panelFolded) {
    return (
      `<div class="preview-shell folded"${styleOf(style)}>` +
      `<button type="button" id="unfold-panel" class="button-primary">${escapeHtml(page.texts.text("unfoldPanel"))}</button>` +
      `</div>`
    );
  }
  return previewPanelMarkup(page, OVERLAY_PANEL, style);
}

// The panel keeps off the selection where the monitor has room for it, and once placed for a
// selection it stays: a status line or progress bar appearing below the buttons grows it downward.
function placePanel(page: Page, scale: PixelScale): void {
  const capture = page.state.captureState;
  const monitor = panelMonitor(page);
  const element = page.root.querySelector<HTMLElement>(".preview-shell");
  if (!element || !monitor) return;
  const key = panelKey(page, monitor, scale);
  if (capture.panelPlace?.key === key) return;
  const box = monitorCssBox(monitor, scale);
  const shown = shownRect(page);
  const selection = shown ? toCssPixels(shown, scale) : null;
  const measured = element.getBoundingClientRect();
  const size = capture.panelFolded
    ? FOLDED_PANEL
    : {
        width: measured.width > 0 ? measured.width : Math.min(box.width * 0.96, 1000),
        height: measured.height > 0 ? measured.height : NOMINAL_PANEL_HEIGHT,
      };
  const place = panelPlacement(
    box,
    selection && { left: selection.x, top: selection.y, width: selection.width, height: selection.height },
    size,
  );
  const style = placeStyle(place);
  setStyle(element, style);
  element.classList.toggle("covering", !place.clear);
  capture.panelPlace = { key, style, clear: place.clear };
}

function bindPanelFold(page: Page): void {
  const toggle = (folded: boolean) => () => {
    page.state.captureState.panelFolded = folded;
    page.render();
  };
  const fold = page.doc.getElementById("fold-panel");
  if (fold) fold.onclick = toggle(true);
  const unfold = page.doc.getElementById("unfold-panel");
  if (unfold) unfold.onclick = toggle(false);
}

// The selection another window's page holds, as far as it lies on this one; it takes no pointer.
function mirroredMarkup(rect: Rect, settled: boolean, scale: PixelScale, monitors: MonitorInfo[]): string {
  const box = toCssPixels(rect, scale);
  return (
    `<div class="selection-box mirrored${settled ? " settled" : ""}"${styleOf(selectionStyle(box))}></div>` +
    (settled
      ? ""
      : `<div class="selection-size mirrored"${styleOf(sizeLabelStyle(box))}>${sizeText(ownSize(monitors, rect))}</div>`)
  );
}

// The physical rectangle the box stands for: the one being grabbed, the one the capture holds
// (or where the arrow keys have moved it), or the drag's.
function shownRect(page: Page): Rect | null {
  const capture = page.state.captureState;
  if (capture.target) return capture.target;
  if (capture.mode === "preview") return capture.nudged ?? capture.region ?? null;
  return capture.selection ? physicalSelection(page, null) : null;
}

function boxClass(page: Page): string {
  const capture = page.state.captureState;
  if (capture.mode !== "preview") return "selection-box";
  const drawing = markingOf(capture).tool !== null && !capture.nudged && !capture.target;
  return `selection-box settled${drawing ? " drawing" : ""}`;
}

function sizeLabelStyle(box: Rect): string {
  const place = sizeLabelPlace(box);
  return `left:${Number(place.x.toFixed(3))}px;top:${Number(place.y.toFixed(3))}px`;
}

function sizeLabelMarkup(box: Rect, physical: Rect, monitors: MonitorInfo[]): string {
  return `<div class="selection-size"${styleOf(sizeLabelStyle(box))}>${sizeText(ownSize(monitors, physical))}</div>`;
}

// The topmost window under the pointer, clipped to the picture, while a click would select it.
export function hoveredWindow(page: Page): Rect | null {
  const { captureScreen, hover } = page.state;
  if (!captureScreen || !hover || captureScreen.windows.length === 0) return null;
  return windowAt(captureScreen.windows, hover.pixel, captureScreen.picture);
}

// Assigned as the single handler of their kind, so each render replaces the previous ones.
function attachSelectionHandlers(page: Page): void {
  const surface = page.root.querySelector<HTMLElement>(".capture-root");
  if (surface) surface.onmousedown = (event) => beginDrag(page, event);
  page.win.onmousemove = (event) => (page.state.dragging ? moveDrag(page, event) : hover(page, event));
  page.win.onmouseup = (event) => void endDrag(page, event);
}

function trackPointer(page: Page, event: MouseEvent, sample: PointerSample): void {
  const picture = page.state.captureScreen?.picture ?? null;
  page.state.hover = { client: desktopClient(page, event), pixel: picturePixel(sample, scaleOf(page), picture) };
  scheduleMagnifier(page);
}

// Before a drag the pointer picks a window: its outline follows the pointer.
function hover(page: Page, event: MouseEvent): void {
  const capture = page.state.captureState;
  if (capture.mode !== "selecting" || !Number.isFinite(event.clientX) || !Number.isFinite(event.clientY)) return;
  trackPointer(page, event, desktopSample(page, event));
  const surface = page.root.querySelector(".capture-root");
  if (!surface) return;
  const snap = capture.target ? null : hoveredWindow(page);
  let outline = surface.querySelector<HTMLElement>(".snap-outline");
  if (!snap) {
    outline?.remove();
    return;
  }
  if (!outline) {
    outline = page.doc.createElement("div");
    outline.className = "snap-outline";
    surface.insertBefore(outline, surface.querySelector(".selection-box, .selection-size, .magnifier"));
  }
  setStyle(outline, selectionStyle(toCssPixels(snap, scaleOf(page))));
}

function beginDrag(page: Page, event: MouseEvent): void {
  const { state } = page;
  const capture = state.captureState;
  if (capture.mode !== "selecting" || capture.target || event.button > 0) return;
  // Another window holds a grabbed capture: as beside the selection on a single window, a press
  // here does nothing; Retake on that window's panel starts selecting again.
  if (state.sharedSelection?.settled) return;
  const at = desktopClient(page, event);
  state.sharedSelection = null;  // this window's own selection takes over
  for (const mirrored of Array.from(page.root.querySelectorAll(".mirrored"))) mirrored.remove();
  state.dragging = true;
  state.dragStartX = at.x;
  state.dragStartY = at.y;
  state.dragStart = desktopSample(page, event);
  state.dragEnd = state.dragStart;
  capture.selection = { x: at.x, y: at.y, width: 0, height: 0 };
  capture.error = null;
  capture.status = "";
  page.root.querySelector(".capture-error")?.remove();
  page.root.querySelector(".snap-outline")?.remove();
  trackPointer(page, event, state.dragStart);
  updateSelectionBox(page);
}

function moveDrag(page: Page, event: MouseEvent): void {
  const { state } = page;
  if (!state.dragging || state.captureState.mode !== "selecting") return;
  const at = desktopClient(page, event);
  state.dragEnd = desktopSample(page, event);
  state.captureState.selection = selectionBetween(state.dragStartX, state.dragStartY, at.x, at.y);
  trackPointer(page, event, state.dragEnd);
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
    const at = desktopClient(page, event);
    state.dragEnd = desktopSample(page, event);
    state.captureState.selection = selectionBetween(state.dragStartX, state.dragStartY, at.x, at.y);
  }
  const chosen = state.captureState.selection ?? selection;
  const texts = page.texts;
  if (isTooSmall(chosen)) {
    // A click on a window selects that window.
    const frame = isClick(chosen) ? windowUnderPress(page) : null;
    if (frame) {
      await grabRegion(page, frame);
      return;
    }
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
  await grabRegion(page, rect);
}

function isClick(rect: Rect): boolean {
  return rect.width < MIN_SELECTION_SIZE && rect.height < MIN_SELECTION_SIZE;
}

function windowUnderPress(page: Page): Rect | null {
  const { dragStart, captureScreen } = page.state;
  if (!dragStart || !captureScreen || captureScreen.windows.length === 0) return null;
  const pixel = picturePixel(dragStart, scaleOf(page), captureScreen.picture);
  return windowAt(captureScreen.windows, pixel, captureScreen.picture);
}

// Grabs a physical rectangle of the screen as the current capture: after a drag, a click on a
// window, or Enter. Marks made on an earlier grab of the session are burned into the new one.
export async function grabRegion(page: Page, rect: Rect): Promise<void> {
  const { state } = page;
  const session = state.session;
  const capture = state.captureState;
  const marking = markingOf(capture);
  state.dragging = false;
  capture.target = rect;
  capture.selection = null;
  capture.status = page.texts.text("readingScreen");
  capture.error = null;
  // Whatever a mark call still in flight answers belongs to the capture being replaced.
  marking.sequence += 1;
  marking.applying = false;
  // The panel goes on the monitor holding most of the selection, of those this window shows.
  if (state.captureScreen) state.captureScreen.selectionMonitor = largestShare(shownMonitors(state.captureScreen), rect);
  page.render();
  let preview: CapturePreview | null = null;
  let failure: string | null = null;
  try {
    preview = await page.bridge.invoke<CapturePreview>("complete_capture_selection", { rect });
  } catch (reason) {
    failure = failureText(page, reason, "failGrab");
  }
  // The overlay was closed or opened afresh meanwhile: that session's view is gone.
  if (state.session !== session || state.captureState !== capture) return;
  capture.target = null;
  capture.status = "";
  if (preview) {
    capture.mode = "preview";
    capture.preview = preview;
    capture.error = null;
    capture.region = rect;
    capture.nudged = null;
    marking.marked = null;
  } else {
    capture.error = failure;
  }
  page.render();
  if (preview && marking.marks.length > 0) await applyMarks(page);
}

function nextPaint(win: Window): Promise<void> {
  return new Promise((resolve) => {
    if (typeof win.requestAnimationFrame === "function") {
      win.requestAnimationFrame(() => win.setTimeout(resolve, 0));
    } else {
      win.setTimeout(resolve, 0);
    }
  });
}

// During a drag only the box and its size move; rebuilding the view would reload the desktop picture.
export function updateSelectionBox(page: Page): void {
  const surface = page.root.querySelector(".capture-root");
  if (!surface) return;
  const selection = page.state.captureState.selection;
  let box = surface.querySelector<HTMLElement>(".selection-box");
  let label = surface.querySelector<HTMLElement>(".selection-size");
  if (!selection) {
    box?.remove();
    label?.remove();
    shareSelection(page, null, false);
    return;
  }
  if (!box) {
    box = page.doc.createElement("div");
    box.className = "selection-box";
    surface.appendChild(box);
  }
  const physical = physicalSelection(page, null);
  const shown = physical ? toCssPixels(physical, scaleOf(page)) : selection;
  setStyle(box, selectionStyle(shown));
  if (!physical) return;
  if (!label) {
    label = page.doc.createElement("div");
    label.className = "selection-size";
    box.after(label);
  }
  setStyle(label, sizeLabelStyle(shown));
  label.textContent = sizeText(ownSize(page.state.captureScreen?.monitors ?? [], physical));
  shareSelection(page, physical, false);
}
