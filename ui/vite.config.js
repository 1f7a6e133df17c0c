import { readFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

const here = dirname(fileURLToPath(import.meta.url));

// The asset table, the document and the script name these files, so their names are fixed.
const SCRIPT = 'assets/index-Xzl-DvBy.js';
const STYLESHEET = 'assets/index-P6qOtfim.css';
const LOGO = 'assets/logo-yv3cyN5N.png';
const PAGE_ICON = 'quillbeam.svg';

// The build settings must come from CMake (ui/ui.cmake), the same entries the backend uses.
function setting(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; build the page through CMake`);
  return JSON.stringify(value);
}

// The page icon lives beside the logo in ui/ but is served at the root of the asset paths, so it
// is emitted as is and its link added after the build's own processing of the document.
function pageIcon() {
  return {
    name: 'qb-page-icon',
    transformIndexHtml: {
      order: 'post',
      handler: (html) =>
        html.replace(
          '<meta charset="UTF-8" />\n',
          '<meta charset="UTF-8" />\n    <link rel="icon" type="image/svg+xml" href="/' +
            PAGE_ICON +
            '" />\n',
        ),
    },
    generateBundle() {
      this.emitFile({
        type: 'asset',
        fileName: PAGE_ICON,
        source: readFileSync(resolve(here, PAGE_ICON)),
      });
    },
  };
}

export default defineConfig({
  root: here,
  base: '/',
  publicDir: false,
  plugins: [react(), pageIcon()],
  define: {
    __QB_SIGNALING_HOST__: setting('QB_SIGNALING_HOST'),
    __QB_STUN_HOST__: setting('QB_STUN_HOST'),
  },
  build: {
    outDir: process.env.QB_UI_OUT_DIR || resolve(here, 'dist'),
    emptyOutDir: true,
    // Qt 6.4's web view is Chromium 102.
    target: 'chrome102',
    cssTarget: 'chrome102',
    // Kept as written: the minifier would drop the -webkit- forms that older engines need.
    cssMinify: false,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: true },
    rollupOptions: {
      output: {
        entryFileNames: SCRIPT,
        chunkFileNames: 'assets/[name]-[hash].js',
        assetFileNames: (info) => {
          const name = (info.names && info.names[0]) || info.name || '';
          if (name.endsWith('.css')) return STYLESHEET;
          if (name === 'logo.png') return LOGO;
          return 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
});
