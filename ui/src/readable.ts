// A failure message may carry a whole HTML page (a proxy's error page, say). Shown raw, it is
// kilobytes of markup; its readable text is what the user needs. Plain messages, including ones
// that merely contain angle brackets, are left exactly as they are.

const LOOKS_LIKE_HTML =
  /<!doctype\s+html|<\s*(html|head|body)[\s>]|<\/\s*(title|h[1-6]|p|div|center|pre|table|span|a|b|strong|em|li|ul|ol|section|article|main|header|footer|nav|style|script)\s*>/i;

const SKIPPED = new Set(["HEAD", "TITLE", "SCRIPT", "STYLE", "NOSCRIPT", "TEMPLATE", "SVG", "IFRAME", "OBJECT"]);
const BLOCKS =
  /^(ADDRESS|ARTICLE|ASIDE|BLOCKQUOTE|BR|CENTER|DD|DIV|DL|DT|FIELDSET|FIGCAPTION|FIGURE|FOOTER|FORM|H[1-6]|HEADER|HR|LI|MAIN|NAV|OL|P|PRE|SECTION|TABLE|TR|UL)$/;

function collect(node: Node, out: string[]): void {
  for (const child of Array.from(node.childNodes)) {
    if (child.nodeType === 3) {
      out.push((child as Text).data);
    } else if (child.nodeType === 1) {
      const tag = (child as Element).tagName.toUpperCase();
      if (SKIPPED.has(tag)) continue;
      const block = BLOCKS.test(tag);
      if (block) out.push("\n");
      collect(child, out);
      out.push(block ? "\n" : tag === "TD" || tag === "TH" ? " " : "");
    }
  }
}

export function readableMessage(message: string, win: Window): string {
  const Parser = (win as Window & typeof globalThis).DOMParser;
  if (!LOOKS_LIKE_HTML.test(message) || typeof Parser !== "function") return message;
  // A parsed document that is not shown runs no script and loads nothing.
  const parsed = new Parser().parseFromString(message, "text/html");
  const parts: string[] = [];
  collect(parsed.body ?? parsed.documentElement, parts);
  const lines = parts
    .join("")
    .split("\n")
    .map((line) => line.replace(/\s+/g, " ").trim())
    .filter((line) => line !== "");
  const text = lines.join("\n") || parsed.title.trim();
  return text || message;
}
