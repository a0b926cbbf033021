import { defineConfig } from "vitest/config";

export default defineConfig({
  clearScreen: false,
  server: { port: 1420, strictPort: true },
  build: { target: "es2020", assetsInlineLimit: 0, modulePreload: false },
  test: { environment: "node" },
});
