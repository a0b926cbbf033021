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
  return monitors.filter(
    (m): m is MonitorInfo =>
      typeof m === "object" &&
      m !== null &&
      [m.x, m.y, m.width, m.height].every((v) => typeof v === "number" && Number.isFinite(v)) &&
      m.width > 0 &&
      m.height > 0,
  );
}

const css = (value: number) => `${Number(value.toFixed(3))}px`;

interface CssBox {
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
