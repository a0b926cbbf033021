import { escapeHtml } from "./escape";

// Replaces a view's markup. Images named by a data-slot attribute get their source set as a property
// afterwards instead of passing through the HTML parser: a desktop picture is a data URL of many
// megabytes. When a slot's source is the same as at the previous render, the old element is put back,
// so a re-render neither decodes the picture again nor flashes an empty frame.
//
// A canvas named by a data-slot is filled from raw pixels (rows of RGBA bytes) read from a URL: a
// few milliseconds where decoding a desktop-sized PNG takes most of a second. It carries
// data-drawing until they are on it, so whoever waits for the page's picture can tell.

// Sets an element's inline style through its style object. For every style attribute WebKit parses
// (setAttribute("style", ...), as for one in markup) the web process keeps a few kilobytes that no
// collection gives back; through the style object it keeps none (measured in a bare WebKitGTK view).
// Pointer moves restyle the selection box, its size, the loupe and the mark being drawn each time.
export function setStyle(element: HTMLElement, css: string): void {
  element.style.cssText = css;
}

// Markup names an element's inline style in data-style; setContent moves it onto the style object.
export const styleOf = (css: string): string => (css ? ` data-style="${escapeHtml(css)}"` : "");

export interface PixelSource {
  pixelsUrl: string;
  width: number;
  height: number;
  // Where these pixels lie in a larger picture, when they are only part of it.
  x?: number;
  y?: number;
}

type SlotSource = string | PixelSource | null | undefined;

interface KeptImage {
  element: HTMLImageElement | HTMLCanvasElement;
  source: string;
}

const keptImages = new WeakMap<HTMLElement, Map<string, KeptImage>>();

const sourceKey = (source: string | PixelSource): string => (typeof source === "string" ? source : source.pixelsUrl);

export function setContent(root: HTMLElement, markup: string, sources: Record<string, SlotSource> = {}): void {
  const previous = keptImages.get(root);
  root.innerHTML = markup;
  for (const element of Array.from(root.querySelectorAll<HTMLElement>("[data-style]"))) {
    setStyle(element, element.dataset.style ?? "");
    element.removeAttribute("data-style");
  }
  const current = new Map<string, KeptImage>();
  for (const placeholder of Array.from(root.querySelectorAll<HTMLImageElement | HTMLCanvasElement>("img[data-slot], canvas[data-slot]"))) {
    const slot = placeholder.dataset.slot ?? "";
    placeholder.removeAttribute("data-slot");
    const source = sources[slot];
    if (source == null) continue;
    const key = sourceKey(source);
    const old = previous?.get(slot);
    if (old && old.source === key && old.element.tagName === placeholder.tagName) {
      placeholder.replaceWith(old.element);
      current.set(slot, old);
      continue;
    }
    // Tag names, not instanceof: the element may come from another window's realm.
    if (placeholder.tagName === "CANVAS") {
      if (typeof source === "string") continue;
      fillFromPixels(placeholder as HTMLCanvasElement, source);
    } else {
      if (typeof source !== "string") continue;
      (placeholder as HTMLImageElement).src = source;
    }
    current.set(slot, { element: placeholder, source: key });
  }
  keptImages.set(root, current);
}

interface HandedPicture {
  url: string;
  pixels: Uint8ClampedArray;
}

// The program may have left the pixels in the page already (its web process
// extension does, just before the event that names them): taken once, then let go.
function takeHandedPicture(win: Window, url: string): Uint8ClampedArray | null {
  const holder = win as Window & { __vorel_picture__?: HandedPicture };
  const handed = holder.__vorel_picture__;
  if (!handed || handed.url !== url) return null;
  delete holder.__vorel_picture__;
  return handed.pixels;
}

function putPixels(canvas: HTMLCanvasElement, pixels: Uint8ClampedArray, width: number, height: number): void {
  // A canvas let go of meanwhile (width 0) stays empty.
  if (pixels.byteLength !== width * height * 4 || canvas.width !== width) return;
  canvas.getContext("2d")?.putImageData(new ImageData(pixels as Uint8ClampedArray<ArrayBuffer>, width, height), 0, 0);
}

function fillFromPixels(canvas: HTMLCanvasElement, source: PixelSource): void {
  const { width, height } = source;
  canvas.width = width;
  canvas.height = height;
  const win = canvas.ownerDocument.defaultView;
  const handed = win ? takeHandedPicture(win, source.pixelsUrl) : null;
  if (handed) {
    canvas.setAttribute("data-pixels", "");
    putPixels(canvas, handed, width, height);
    return;
  }
  canvas.setAttribute("data-pixels", "");
  canvas.setAttribute("data-drawing", "");
  const done = () => {
    canvas.removeAttribute("data-drawing");
    // The canvas's own window's Event: the page may run in another realm.
    const EventOfWindow = canvas.ownerDocument.defaultView?.Event ?? Event;
    canvas.dispatchEvent(new EventOfWindow("load"));
  };
  fetch(source.pixelsUrl)
    .then((response) => (response.ok ? response.arrayBuffer() : Promise.reject(new Error(String(response.status)))))
    .then((buffer) => putPixels(canvas, new Uint8ClampedArray(buffer), width, height))
    .catch(() => {
      // The picture is gone (the window was hidden meanwhile): nothing to show.
    })
    .finally(done);
}

// Lets go of every picture shown under root: the elements stay, empty, until the next render.
export function releaseImages(root: HTMLElement): void {
  for (const image of Array.from(root.querySelectorAll("img"))) image.removeAttribute("src");
  for (const canvas of Array.from(root.querySelectorAll<HTMLCanvasElement>("canvas[data-pixels]"))) {
    canvas.width = 0;
    canvas.height = 0;
  }
  keptImages.delete(root);
}
