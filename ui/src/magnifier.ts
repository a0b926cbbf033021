import {
  MAGNIFIER_CELLS,
  MAGNIFIER_SIZE,
  MAGNIFIER_ZOOM,
  magnifierPlace,
  magnifierSource,
} from "./aim";
import { setStyle } from "./dom";
import type { Page } from "./page";
import { ownPoint } from "./own-pixels";
import { pointerMonitor } from "./placement";
import { toCssPixels } from "./selection";
import { captureScale, cssOffset } from "./viewport";
import type { Rect } from "./state";

// A loupe beside the pointer while selecting: the frozen picture's pixels around the pointer,
// each one MAGNIFIER_ZOOM CSS pixels wide, and the pointer's picture coordinates.

const scheduled = new WeakSet<Page>();

// Pointer moves come faster than frames; draw once per frame so that the drag stays smooth.
export function scheduleMagnifier(page: Page): void {
  if (scheduled.has(page)) return;
  scheduled.add(page);
  const run = () => {
    scheduled.delete(page);
    showMagnifier(page);
  };
  if (typeof page.win.requestAnimationFrame === "function") page.win.requestAnimationFrame(run);
  else page.win.setTimeout(run, 0);
}

function wanted(page: Page): boolean {
  const capture = page.state.captureState;
  return capture.mode === "selecting" && !capture.target && page.state.hover !== null && page.state.captureScreen !== null;
}

// The monitor under the pointer in CSS pixels, or the whole window where none is known.
function monitorBox(page: Page): Rect {
  const screen = page.state.captureScreen;
  const hover = page.state.hover;
  const monitor = screen && hover ? pointerMonitor(screen.monitors, hover.pixel) : null;
  if (monitor) return toCssPixels(monitor, captureScale(page));
  const offset = cssOffset(page);
  return { x: offset.x, y: offset.y, width: page.win.innerWidth, height: page.win.innerHeight };
}

export function showMagnifier(page: Page): void {
  const surface = page.root.querySelector<HTMLElement>(".capture-root");
  let element = surface?.querySelector<HTMLElement>(".magnifier") ?? null;
  if (!surface || !wanted(page)) {
    element?.remove();
    return;
  }
  const hover = page.state.hover!;
  const picture = page.state.captureScreen!.picture;
  const scale = captureScale(page);
  if (!element) {
    element = page.doc.createElement("div");
    element.className = "magnifier";
    const canvas = page.doc.createElement("canvas");
    // Backing pixels match the screen's, so each picture pixel is drawn as one sharp square.
    canvas.width = Math.max(1, Math.round(MAGNIFIER_SIZE * scale.x));
    canvas.height = Math.max(1, Math.round(MAGNIFIER_SIZE * scale.y));
    const caption = page.doc.createElement("div");
    caption.className = "magnifier-caption";
    element.append(canvas, caption);
    surface.appendChild(element);
  }
  const place = magnifierPlace(hover.client, monitorBox(page));
  setStyle(element, `left:${place.x}px;top:${place.y}px`);
  const caption = element.querySelector<HTMLElement>(".magnifier-caption");
  if (caption) {
    const at = ownPoint(page.state.captureScreen!.monitors, hover.pixel);
    caption.textContent = `${at.x}, ${at.y}`;
  }
  const canvas = element.querySelector("canvas");
  const backdrop = surface.querySelector<HTMLImageElement | HTMLCanvasElement>(
    "img.capture-backdrop, canvas.capture-backdrop",
  );
  // A picture of only this window's part of the desktop begins at that part's corner.
  const pixels = page.state.captureState.backgroundPixels;
  const origin = backdrop?.tagName === "CANVAS" && pixels ? { x: pixels.x ?? 0, y: pixels.y ?? 0 } : { x: 0, y: 0 };
  if (canvas) drawLoupe(canvas, backdrop, hover.pixel, picture, origin, () => scheduleMagnifier(page));
}

function drawLoupe(
  canvas: HTMLCanvasElement,
  image: HTMLImageElement | HTMLCanvasElement | null,
  pixel: { x: number; y: number },
  picture: { width: number; height: number },
  origin: { x: number; y: number },
  redraw: () => void,
): void {
  const context = canvas.getContext("2d");
  if (!context) return;
  const cellX = canvas.width / MAGNIFIER_CELLS;
  const cellY = canvas.height / MAGNIFIER_CELLS;
  context.imageSmoothingEnabled = false;
  context.fillStyle = "#111";
  context.fillRect(0, 0, canvas.width, canvas.height);
  if (image && pictureReady(image)) {
    const source = magnifierSource(pixel, picture);
    if (source) {
      context.drawImage(
        image,
        source.sx - origin.x,
        source.sy - origin.y,
        source.width,
        source.height,
        source.cellX * cellX,
        source.cellY * cellY,
        source.width * cellX,
        source.height * cellY,
      );
    }
  } else if (image) {
    image.addEventListener("load", redraw, { once: true });
  }
  // Crosshair arms up to the middle cell, which stays untinted so its colour can be read; its
  // frame is drawn light and dark so it shows on any picture.
  const middle = Math.floor(MAGNIFIER_CELLS / 2);
  context.fillStyle = "rgba(239, 131, 84, 0.35)";
  context.fillRect(middle * cellX, 0, cellX, middle * cellY);
  context.fillRect(middle * cellX, (middle + 1) * cellY, cellX, canvas.height - (middle + 1) * cellY);
  context.fillRect(0, middle * cellY, middle * cellX, cellY);
  context.fillRect((middle + 1) * cellX, middle * cellY, canvas.width - (middle + 1) * cellX, cellY);
  const line = Math.max(1, Math.round(cellX / MAGNIFIER_ZOOM));
  context.lineWidth = line;
  context.strokeStyle = "#000";
  context.strokeRect(middle * cellX - line, middle * cellY - line, cellX + 2 * line, cellY + 2 * line);
  context.strokeStyle = "#fff";
  context.strokeRect(middle * cellX, middle * cellY, cellX, cellY);
}

function pictureReady(image: HTMLImageElement | HTMLCanvasElement): boolean {
  if (image.tagName === "CANVAS") return image.width > 0 && !image.hasAttribute("data-drawing");
  const picture = image as HTMLImageElement;
  return picture.complete && picture.naturalWidth > 0;
}
