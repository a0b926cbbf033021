import { describe, expect, it } from "vitest";
import { panelPlacement, type CssBox } from "../src/placement";

// Monitors in CSS pixels as the overlay lays them out: plain, and at scale 2 (a 2560 x 1440 output
// at 2 is 1280 x 720; Xft.dpi 192 on a 1920 x 1080 screen makes it 960 x 540).
const MONITORS: Record<string, CssBox> = {
  "1280x800": { left: 0, top: 0, width: 1280, height: 800 },
  "1920x1080": { left: 0, top: 0, width: 1920, height: 1080 },
  "2560x1440@2": { left: 0, top: 0, width: 1280, height: 720 },
  "1920x1080 at dpi 192": { left: 0, top: 0, width: 960, height: 540 },
  "second of two": { left: 1920, top: 0, width: 1920, height: 1080 },
};
const PANEL = { width: 1000, height: 424 };

const SELECTIONS: Record<string, (m: CssBox) => CssBox> = {
  "small at the top left": (m) => ({ left: m.left + 40, top: m.top + 40, width: 200, height: 120 }),
  "700,650 to 1200,950": (m) => ({ left: m.left + 700, top: m.top + 650, width: 500, height: 300 }),
  "400 x 250 at the bottom": (m) => ({ left: m.left + m.width / 2 - 200, top: m.top + m.height - 300, width: 400, height: 250 }),
  "centred, half the monitor": (m) => ({ left: m.left + m.width / 4, top: m.top + m.height / 4, width: m.width / 2, height: m.height / 2 }),
  "the whole monitor": (m) => ({ ...m }),
};

function overlaps(a: CssBox, b: CssBox): boolean {
  return a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;
}

// Whether a panel of that size (or, beside the selection, narrower down to 560) fits anywhere on
// the monitor's inner area without covering the selection: a search over positions, independent of
// how the placement picks one.
function roomExists(monitor: CssBox, selection: CssBox, panel: { width: number; height: number }): boolean {
  const margin = 22;
  const inner = { left: monitor.left + margin, top: monitor.top + margin, width: monitor.width - 2 * margin, height: monitor.height - 2 * margin };
  const height = Math.min(panel.height, inner.height);
  for (const width of [Math.min(panel.width, inner.width), Math.min(panel.width, inner.width, 560)]) {
    for (let left = inner.left; left + width <= inner.left + inner.width; left += 4) {
      for (let top = inner.top; top + height <= inner.top + inner.height; top += 4) {
        if (!overlaps({ left, top, width, height }, selection)) return true;
      }
    }
  }
  return false;
}

const cases = Object.entries(MONITORS).flatMap(([monitorName, monitor]) =>
  Object.entries(SELECTIONS).map(([selectionName, make]) => ({ monitorName, selectionName, monitor, selection: make(monitor) })),
);

describe("preview panel placement", () => {
  it.each(cases)("on $monitorName, selection $selectionName", ({ monitor, selection }) => {
    const place = panelPlacement(monitor, selection, PANEL);
    const box = { left: place.left, top: place.top, width: place.width, height: Math.min(PANEL.height, place.maxHeight) };
    // Always on the monitor.
    expect(box.left).toBeGreaterThanOrEqual(monitor.left);
    expect(box.top).toBeGreaterThanOrEqual(monitor.top);
    expect(box.left + box.width).toBeLessThanOrEqual(monitor.left + monitor.width);
    expect(box.top + box.height).toBeLessThanOrEqual(monitor.top + monitor.height);
    // Clear of the selection wherever the monitor has room; and it says when it has none.
    const room = roomExists(monitor, selection, PANEL);
    if (room) expect(overlaps(box, selection)).toBe(false);
    expect(place.clear).toBe(room || !overlaps(box, selection));
  });

  it("keeps to the bottom centre where that is clear", () => {
    const monitor = MONITORS["1920x1080"];
    expect(panelPlacement(monitor, SELECTIONS["small at the top left"](monitor), PANEL)).toEqual({
      left: 460,
      top: 634,
      width: 1000,
      maxHeight: 1036,
      clear: true,
    });
  });
});
