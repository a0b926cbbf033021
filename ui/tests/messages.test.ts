import { readdirSync, readFileSync } from "node:fs";
import { resolve } from "node:path";
import { describe, expect, it } from "vitest";
import { languageFor, textsFor } from "../src/messages";
import table from "../src/messages.json";

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe("message table", () => {
  it("has the same keys and placeholders in every language, and no empty text", () => {
    const zh: Record<string, string> = table.zh;
    const en: Record<string, string> = table.en;
    expect(Object.keys(en).sort()).toEqual(Object.keys(zh).sort());
    for (const key of Object.keys(zh)) {
      expect(zh[key].trim(), key).not.toBe("");
      expect(en[key].trim(), key).not.toBe("");
      expect(placeholders(en[key]), key).toEqual(placeholders(zh[key]));
    }
  });

  it("holds the tray's items", () => {
    const pick = (texts: Record<string, string>) => [texts.trayOpenSettings, texts.trayCaptureNow, texts.trayQuit];
    expect(pick(table.zh)).toEqual(["打开设置", "立即截图", "退出"]);
    expect(pick(table.en)).toEqual(["Open settings", "Capture now", "Quit"]);
  });

  it("is the only place where the page keeps Chinese text", () => {
    const dir = resolve(__dirname, "../src");
    const sources = readdirSync(dir).filter((name) => /\.(ts|css)$/.test(name));
    const offenders = sources.filter((name) => /[\u3000-\u9fff\uff00-\uffef]/.test(readFileSync(resolve(dir, name), "utf8")));
    expect(offenders).toEqual([]);
  });
});

describe("languageFor", () => {
  it.each([
    ["zh-CN", "zh"],
    ["zh-tw", "zh"],
    ["ZH", "zh"],
    ["zh_CN.UTF-8", "zh"],
    ["en-US", "en"],
    ["ja-JP", "en"],
    ["", "en"],
    [undefined, "en"],
  ])("%s -> %s", (locale, language) => {
    expect(languageFor(locale)).toBe(language);
  });
});

describe("texts", () => {
  it.each<{ key: "uploadDoneUrl" | "panelTitleOverlay"; params: Record<string, string>; text: string }>([
    { key: "uploadDoneUrl", params: { url: "https://x/<a>&" }, text: "上传成功，链接已复制。https://x/<a>&" },
    { key: "panelTitleOverlay", params: {}, text: "准备上传到 {host}" },
  ])("fills $key", ({ key, params, text }) => {
    expect(textsFor("zh").text(key, params)).toBe(text);
  });

  it("escapes a template for markup but keeps the markup put into it", () => {
    const texts = textsFor("en");
    expect(texts.markup("historyEmpty")).toBe(
      "No uploads yet. Save your token, then capture and upload, or click &quot;Refresh recent uploads&quot;.",
    );
    expect(texts.markup("heroIntro", { host: "<strong>h</strong>" })).toContain("own image host <strong>h</strong>, and");
  });
});
