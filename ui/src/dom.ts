// Replaces a view's markup. Images named by a data-slot attribute get their source set as a property
// afterwards instead of passing through the HTML parser: a desktop picture is a data URL of many
// megabytes. When a slot's source is the same as at the previous render, the old element is put back,
// so a re-render neither decodes the picture again nor flashes an empty frame.

interface KeptImage {
  element: HTMLImageElement;
  source: string;
}

const keptImages = new WeakMap<HTMLElement, Map<string, KeptImage>>();

export function setContent(root: HTMLElement, markup: string, sources: Record<string, string | null | undefined> = {}): void {
  const previous = keptImages.get(root);
  root.innerHTML = markup;
  const current = new Map<string, KeptImage>();
  for (const placeholder of Array.from(root.querySelectorAll<HTMLImageElement>("img[data-slot]"))) {
    const slot = placeholder.dataset.slot ?? "";
    placeholder.removeAttribute("data-slot");
    const source = sources[slot];
    if (source == null) continue;
    const old = previous?.get(slot);
    if (old && old.source === source) {
      placeholder.replaceWith(old.element);
      current.set(slot, old);
    } else {
      placeholder.src = source;
      current.set(slot, { element: placeholder, source });
    }
  }
  keptImages.set(root, current);
}

// Lets go of every picture shown under root: the elements stay, empty, until the next render.
export function releaseImages(root: HTMLElement): void {
  for (const image of Array.from(root.querySelectorAll("img"))) image.removeAttribute("src");
  keptImages.delete(root);
}
