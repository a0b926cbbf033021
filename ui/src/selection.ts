import type { Point, PointerSample, Rect } from "./state";

// Smaller drags are treated as stray clicks, measured in CSS pixels.
export const MIN_SELECTION_SIZE = 4;

export function selectionBetween(startX: number, startY: number, pointerX: number, pointerY: number): Rect {
  return {
    x: Math.min(startX, pointerX),
    y: Math.min(startY, pointerY),
    width: Math.abs(pointerX - startX),
    height: Math.abs(pointerY - startY),
  };
}

export function isTooSmall(rect: Rect): boolean {
  return rect.width < MIN_SELECTION_SIZE || rect.height < MIN_SELECTION_SIZE;
}

export function selectionStyle(rect: Rect): string {
  const px = (value: number) => `${Number(value.toFixed(3))}px`;
  return `left:${px(rect.x)};top:${px(rect.y)};width:${px(rect.width)};height:${px(rect.height)}`;
}

export function devicePixelRatioOf(win: Window): number {
  const ratio = win.devicePixelRatio;
  return typeof ratio === "number" && Number.isFinite(ratio) && ratio > 0 ? ratio : 1;
}

// Physical pixels per CSS pixel along each axis, and per logical pixel of the window system.
// Font DPI settings and zoom make a CSS pixel any size while the device-pixel ratio stays at the
// window system's scale, so the CSS scale is read off the picture, which has the window's size in
// physical pixels.
export interface PixelScale {
  x: number;
  y: number;
  logical: number;
}

export function pixelScaleOf(win: Window, picture: { width: number; height: number } | null): PixelScale {
  const logical = devicePixelRatioOf(win);
  const positive = (value: unknown): value is number => typeof value === "number" && Number.isFinite(value) && value > 0;
  if (!picture || !positive(picture.width) || !positive(picture.height)) return { x: logical, y: logical, logical };
  if (!positive(win.innerWidth) || !positive(win.innerHeight)) return { x: logical, y: logical, logical };
  return { x: picture.width / win.innerWidth, y: picture.height / win.innerHeight, logical };
}

// Slack for ratios such as 1920 / 1536 that floating point does not hold exactly.
const EPSILON = 1e-6;

// The physical pixels a pointer can be over, inclusive, along one axis. The window system hands the
// page the pointer in whole logical pixels (a logical pixel spans `logical` physical ones), which
// the page turns into whole CSS pixels. So the CSS coordinate says where the pointer's logical pixel
// begins, to within a CSS pixel; the screen coordinate names that logical pixel itself. When the
// two disagree (a window not where the page thinks), the page's own coordinates count.
export interface PixelRange {
  low: number;
  high: number;
}

function cssRange(client: number, ratio: number): PixelRange {
  const low = Math.ceil(client * ratio - EPSILON);
  const high = Math.ceil((client + 1) * ratio - EPSILON) - 1;
  if (high >= low) return { low, high };
  const pixel = Math.floor(client * ratio + EPSILON);
  return { low: pixel, high: pixel };
}

export function pixelRange(client: number, screen: number | null, cssRatio: number, logicalRatio: number): PixelRange {
  // Fractional coordinates, where a browser gives them, are the pointer's own position.
  if (!Number.isInteger(client)) {
    const pixel = Math.floor(client * cssRatio + EPSILON);
    return { low: pixel, high: pixel };
  }
  const span = Math.max(1, Math.round(logicalRatio));
  const starts = cssRange(client, cssRatio);
  if (screen !== null && Number.isInteger(screen)) {
    const start = screen * span;
    if (start >= starts.low && start <= starts.high) return { low: start, high: start + span - 1 };
  }
  const first = Math.ceil(starts.low / span) * span;
  const last = Math.floor(starts.high / span) * span;
  return first <= last ? { low: first, high: last + span - 1 } : { low: starts.low, high: starts.high + span - 1 };
}

export interface PointerRanges {
  x: PixelRange;
  y: PixelRange;
}

export function pointerRanges(sample: PointerSample, scale: PixelScale): PointerRanges {
  return {
    x: pixelRange(sample.clientX, sample.screenX, scale.x, scale.logical),
    y: pixelRange(sample.clientY, sample.screenY, scale.y, scale.logical),
  };
}

export function isExact(ranges: PointerRanges): boolean {
  return ranges.x.low === ranges.x.high && ranges.y.low === ranges.y.high;
}

export function within(point: Point, ranges: PointerRanges): boolean {
  const inside = (value: number, range: PixelRange) => Number.isInteger(value) && value >= range.low && value <= range.high;
  return inside(point.x, ranges.x) && inside(point.y, ranges.y);
}

// The physical rectangle covering the pixels under both end points, inclusive, kept on the picture.
export function rectBetween(start: Point, end: Point, picture: { width: number; height: number } | null): Rect {
  const span = (a: number, b: number, size: number | undefined) => {
    let low = Math.min(a, b);
    let high = Math.max(a, b);
    if (size !== undefined && size > 0) {
      low = Math.min(Math.max(low, 0), size - 1);
      high = Math.min(Math.max(high, 0), size - 1);
    }
    return { at: low, length: high - low + 1 };
  };
  const x = span(start.x, end.x, picture?.width);
  const y = span(start.y, end.y, picture?.height);
  return { x: x.at, y: y.at, width: x.length, height: y.length };
}

// The first pixel a pointer can be over: where the CSS pixel it is in begins on screen.
export function likelyPixel(ranges: PointerRanges): Point {
  return { x: ranges.x.low, y: ranges.y.low };
}

// A physical rectangle in the page's CSS pixels, for drawing.
export function toCssPixels(rect: Rect, scale: PixelScale): Rect {
  return { x: rect.x / scale.x, y: rect.y / scale.y, width: rect.width / scale.x, height: rect.height / scale.y };
}

// Screen coordinates are taken relative to the window; at scale 1 they name the physical pixel
// even where a font DPI setting makes a CSS pixel larger than a screen pixel.
export function sampleOf(win: Window, event: MouseEvent): PointerSample {
  const origin = (value: unknown) => (typeof value === "number" && Number.isFinite(value) ? value : null);
  const left = origin(win.screenX);
  const top = origin(win.screenY);
  const screenX = origin(event.screenX);
  const screenY = origin(event.screenY);
  return {
    clientX: event.clientX,
    clientY: event.clientY,
    screenX: screenX !== null && left !== null ? screenX - left : null,
    screenY: screenY !== null && top !== null ? screenY - top : null,
  };
}

// The picture pixel the pointer is over, kept on the picture.
export function picturePixel(sample: PointerSample, scale: PixelScale, picture: { width: number; height: number } | null): Point {
  const pixel = likelyPixel(pointerRanges(sample, scale));
  if (!picture) return pixel;
  const clamp = (value: number, size: number) => Math.min(Math.max(value, 0), Math.max(size - 1, 0));
  return { x: clamp(pixel.x, picture.width), y: clamp(pixel.y, picture.height) };
}
