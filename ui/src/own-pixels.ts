import type { MonitorInfo, Point, Rect } from "./state";

// On Wayland the picture's grid is the desktop at its largest monitor scale, so a monitor at a
// lower or fractional scale spans more picture pixels than it has. The core cuts a selection on
// such a monitor from its own pixels, and across monitors of different scales at the largest of
// their scales; the sizes and positions shown here say the same numbers, rounded the same way.

function ownWidth(monitor: MonitorInfo): number {
  return monitor.ownWidth ?? monitor.width;
}

function ownHeight(monitor: MonitorInfo): number {
  return monitor.ownHeight ?? monitor.height;
}

function hasOwn(monitor: MonitorInfo): boolean {
  return ownWidth(monitor) !== monitor.width || ownHeight(monitor) !== monitor.height;
}

function ownEdge(edge: number, start: number, grid: number, own: number): number {
  return Math.min(Math.max(Math.round(((edge - start) * own) / grid), 0), own);
}

function overlap(a0: number, a1: number, b0: number, b1: number): number {
  return Math.max(0, Math.min(a1, b1) - Math.max(a0, b0));
}

function side(from: number, to: number, start: number, grid: number, own: number): number {
  const span = ownEdge(to, start, grid, own) - ownEdge(from, start, grid, own);
  return span > 0 ? span : 1;
}

// The size, in pixels, of the picture a selection gives.
export function ownSize(monitors: MonitorInfo[], rect: Rect): { width: number; height: number } {
  const right = rect.x + rect.width;
  const bottom = rect.y + rect.height;
  const own = monitors.filter(hasOwn);
  const within = own.find(
    (m) => rect.x >= m.x && rect.y >= m.y && right <= m.x + m.width && bottom <= m.y + m.height,
  );
  if (within) {
    return {
      width: side(rect.x, right, within.x, within.width, ownWidth(within)),
      height: side(rect.y, bottom, within.y, within.height, ownHeight(within)),
    };
  }
  let covered = 0;
  let scaleX = 0;
  let scaleY = 0;
  for (const m of own) {
    const part = overlap(rect.x, right, m.x, m.x + m.width) * overlap(rect.y, bottom, m.y, m.y + m.height);
    if (part === 0) continue;
    covered += part;
    scaleX = Math.max(scaleX, ownWidth(m) / m.width);
    scaleY = Math.max(scaleY, ownHeight(m) / m.height);
  }
  if (covered < rect.width * rect.height) return { width: rect.width, height: rect.height };
  return {
    width: Math.max(1, Math.round(rect.width * scaleX)),
    height: Math.max(1, Math.round(rect.height * scaleY)),
  };
}

// A picture pixel as the monitor under it counts: its own pixels from the picture's corner.
export function ownPoint(monitors: MonitorInfo[], point: Point): Point {
  const monitor = monitors.find(
    (m) => point.x >= m.x && point.y >= m.y && point.x < m.x + m.width && point.y < m.y + m.height,
  );
  if (!monitor || !hasOwn(monitor)) return point;
  return {
    x: Math.floor((point.x * ownWidth(monitor)) / monitor.width),
    y: Math.floor((point.y * ownHeight(monitor)) / monitor.height),
  };
}

// Where a selection spans monitors of different scales, the scale it comes at (own pixels per
// picture pixel, as ownSize takes it); null where it lies on monitors of one scale.
export function mixedScaleOf(monitors: MonitorInfo[], rect: Rect): number | null {
  const right = rect.x + rect.width;
  const bottom = rect.y + rect.height;
  const touched = monitors.filter(
    (m) => overlap(rect.x, right, m.x, m.x + m.width) * overlap(rect.y, bottom, m.y, m.y + m.height) > 0,
  );
  const ratios = new Set(touched.map((m) => ownWidth(m) / m.width));
  if (ratios.size < 2) return null;
  const size = ownSize(monitors, rect);
  return size.width / rect.width;
}
