import type { PixelScale } from "./selection";
import type { MonitorInfo, Point, Rect } from "./state";

// The overlay spans every monitor; its help line and panel belong on one monitor, not in the middle
// of the bounding box, which may be a gap that no monitor shows. All input is in physical pixels.

function contains(monitor: MonitorInfo, point: Point): boolean {
  return (
    point.x >= monitor.x &&
    point.y >= monitor.y &&
    point.x < monitor.x + monitor.width &&
    point.y < monitor.y + monitor.height
  );
}

// The monitor under the pointer, else the primary one, else the first.
export function pointerMonitor(monitors: readonly MonitorInfo[], pointer: Point | null): MonitorInfo | null {
  if (monitors.length === 0) return null;
  const underPointer = pointer ? monitors.find((monitor) => contains(monitor, pointer)) : undefined;
  return underPointer ?? monitors.find((monitor) => monitor.primary) ?? monitors[0];
}

// The monitor holding the largest part of the rectangle; none when it lies on no monitor.
export function largestShare(monitors: readonly MonitorInfo[], rect: Rect): MonitorInfo | null {
  let best: MonitorInfo | null = null;
  let bestArea = 0;
  for (const monitor of monitors) {
    const width = Math.min(rect.x + rect.width, monitor.x + monitor.width) - Math.max(rect.x, monitor.x);
    const height = Math.min(rect.y + rect.height, monitor.y + monitor.height) - Math.max(rect.y, monitor.y);
    const area = width > 0 && height > 0 ? width * height : 0;
    if (area > bestArea) {
      best = monitor;
      bestArea = area;
    }
  }
  return best;
}

// Usable monitors only: a payload from the core is trusted for its shape, not for its sense.
export function validMonitors(monitors: unknown): MonitorInfo[] {
  if (!Array.isArray(monitors)) return [];
  const positive = (v: unknown) => typeof v === "number" && Number.isInteger(v) && v > 0;
  return monitors
    .filter(
      (m): m is MonitorInfo =>
        typeof m === "object" &&
        m !== null &&
        [m.x, m.y, m.width, m.height].every((v) => typeof v === "number" && Number.isFinite(v)) &&
        m.width > 0 &&
        m.height > 0,
    )
    .map((m) => {
      // Own pixels count only as a pair of whole numbers no larger than the monitor's span.
      const { ownWidth, ownHeight, ...rest } = m;
      const own = positive(ownWidth) && positive(ownHeight) && ownWidth! <= m.width && ownHeight! <= m.height;
      return own ? { ...rest, ownWidth, ownHeight } : rest;
    });
}

const css = (value: number) => `${Number(value.toFixed(3))}px`;

export interface CssBox {
  left: number;
  top: number;
  width: number;
  height: number;
}

function cssBox(monitor: MonitorInfo, scale: PixelScale): CssBox {
  return {
    left: monitor.x / scale.x,
    top: monitor.y / scale.y,
    width: monitor.width / scale.x,
    height: monitor.height / scale.y,
  };
}

// The style sheet puts these pieces at the same distances from the top or bottom of the whole surface.
const HELP_TOP = 28;
const ERROR_TOP = 80;
const PANEL_BOTTOM = 22;

export function helpStyle(monitor: MonitorInfo | null, scale: PixelScale): string {
  if (!monitor) return "";
  const box = cssBox(monitor, scale);
  return `left:${css(box.left + box.width / 2)};top:${css(box.top + HELP_TOP)}`;
}

export function errorStyle(monitor: MonitorInfo | null, scale: PixelScale): string {
  if (!monitor) return "";
  const box = cssBox(monitor, scale);
  return `left:${css(box.left + box.width / 2)};top:${css(box.top + ERROR_TOP)};max-width:${css(box.width * 0.9)}`;
}

export function panelStyle(monitor: MonitorInfo | null, scale: PixelScale): string {
  if (!monitor) return "";
  const box = cssBox(monitor, scale);
  const bottomEdge = box.top + box.height;
  return (
    `left:${css(box.left + box.width / 2)};bottom:calc(100% - ${css(bottomEdge - PANEL_BOTTOM)});` +
    `width:min(${css(box.width * 0.96)}, 1000px);max-height:${css(Math.max(box.height - 2 * PANEL_BOTTOM, 120))}`
  );
}

export interface Size {
  width: number;
  height: number;
}

export interface PanelPlace {
  left: number;
  top: number;
  width: number;
  maxHeight: number;
  // False when the monitor has no room for the panel beside, above or below the selection: it then
  // covers part of it, and the user folds it to reach what lies beneath.
  clear: boolean;
}

// Room for the size label that sits just outside the selection's top-left corner.
const PANEL_GAP = 36;
// Narrower than this the panel's picture and buttons no longer sit side by side.
const PANEL_MIN_WIDTH = 560;

function overlaps(a: CssBox, b: CssBox): boolean {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}

function clamp(value: number, low: number, high: number): number {
  return Math.max(low, Math.min(value, Math.max(low, high)));
}

// Where the preview panel goes on a monitor, all in CSS pixels: at the bottom centre, as ever,
// unless that covers the selection; then below, above, right of or left of the selection, the first
// where it fits whole; else at the bottom centre, covering the selection, to be folded away.
export function panelPlacement(monitor: CssBox, selection: CssBox | null, panel: Size): PanelPlace {
  const margin = PANEL_BOTTOM;
  const inner = {
    left: monitor.left + margin,
    top: monitor.top + margin,
    right: monitor.left + monitor.width - margin,
    bottom: monitor.top + monitor.height - margin,
  };
  const width = Math.min(panel.width, inner.right - inner.left);
  const height = Math.min(panel.height, inner.bottom - inner.top);
  const centreLeft = monitor.left + (monitor.width - width) / 2;
  const atBottom: PanelPlace = {
    left: centreLeft,
    top: inner.bottom - height,
    width,
    maxHeight: inner.bottom - inner.top,
    clear: true,
  };
  const box = (place: PanelPlace): CssBox => ({ left: place.left, top: place.top, width: place.width, height });
  if (!selection || !overlaps(box(atBottom), selection)) return atBottom;

  const selRight = selection.left + selection.width;
  const selBottom = selection.top + selection.height;
  const besideLeft = clamp(selection.left + (selection.width - width) / 2, inner.left, inner.right - width);
  const besideTop = clamp(selection.top + (selection.height - height) / 2, inner.top, inner.bottom - height);
  const candidates: PanelPlace[] = [];
  // Below and above keep the full width; growing text runs downward, away from the selection below.
  if (selBottom + PANEL_GAP + height <= inner.bottom) {
    const top = selBottom + PANEL_GAP;
    candidates.push({ left: besideLeft, top, width, maxHeight: inner.bottom - top, clear: true });
  }
  if (selection.top - PANEL_GAP - height >= inner.top) {
    const top = selection.top - PANEL_GAP - height;
    candidates.push({ left: besideLeft, top, width, maxHeight: selection.top - PANEL_GAP - top, clear: true });
  }
  // Beside, the panel may be narrower, down to what its layout needs.
  const rightRoom = inner.right - (selRight + PANEL_GAP);
  const leftRoom = selection.left - PANEL_GAP - inner.left;
  const sides: { room: number; leftOf: (sideWidth: number) => number }[] = [
    { room: rightRoom, leftOf: () => selRight + PANEL_GAP },
    { room: leftRoom, leftOf: (sideWidth) => selection.left - PANEL_GAP - sideWidth },
  ];
  for (const { room, leftOf } of sides) {
    const sideWidth = Math.min(width, room);
    if (sideWidth >= Math.min(width, PANEL_MIN_WIDTH)) {
      candidates.push({ left: leftOf(sideWidth), top: besideTop, width: sideWidth, maxHeight: inner.bottom - besideTop, clear: true });
    }
  }
  return candidates[0] ?? { ...atBottom, clear: false };
}

export function placeStyle(place: PanelPlace): string {
  return (
    `left:${css(place.left)};top:${css(place.top)};bottom:auto;transform:none;` +
    `width:${css(place.width)};max-height:${css(place.maxHeight)}`
  );
}

export function monitorCssBox(monitor: MonitorInfo, scale: PixelScale): CssBox {
  return cssBox(monitor, scale);
}
