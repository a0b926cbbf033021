import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { defineConfig, type Plugin } from "vitest/config";

// The version is set once, in the project's CMakeLists.txt; the page's title takes it from there.
const version = /project\(vorel-uploader VERSION ([^\s)]+)/.exec(
  readFileSync(fileURLToPath(new URL("../CMakeLists.txt", import.meta.url)), "utf8"),
)?.[1];
if (!version) throw new Error("no version in ../CMakeLists.txt");

const versionInTitle: Plugin = {
  name: "vorel-version",
  transformIndexHtml: (html) => html.split("%VOREL_VERSION%").join(version),
};

export default defineConfig({
  clearScreen: false,
  plugins: [versionInTitle],
  server: { port: 1420, strictPort: true },
  build: { target: "es2020", assetsInlineLimit: 0, modulePreload: false },
  test: { environment: "node" },
});
