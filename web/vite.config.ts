/// <reference types="vitest/config" />
import { buildSync } from 'esbuild';
import { defineConfig, type Plugin } from 'vite';

// Every page of the desktop windows. The HTML names are what the windows load; scripts and styles
// get stable names without content hashes because the pages are compiled into the program as one
// table and never cached by a browser.
const pages = {
  main: 'index.html',
  mcp: 'mcp.html',
  skills: 'skills.html',
  plugins: 'plugins.html',
  settings: 'settings.html',
  updater: 'updater.html',
  'runtime-setup': 'runtime-setup.html',
};

// Code every page shares goes into one chunk, so each page loads the framework, the host bridge,
// the locale module and the text catalogue once.
function chunkFor(id: string): string | undefined {
  if (id.includes('/node_modules/')) return 'shared';
  if (/\/src\/(host|errors|dialogs|drag-region)\.ts$/.test(id)) return 'shared';
  if (id.includes('/src/i18n/') || id.includes('/src/components/') || id.includes('/src/pages/')) return 'shared';
  if (id.includes('/src/shell/')) return 'WindowShell';
  if (id.endsWith('/src/stores/app.ts')) return 'app';
  if (id.endsWith('/src/stores/user.ts')) return 'user';
  return undefined;
}

// A page that must stand alone (the runtime set-up window shows before anything else is known)
// names its script in a comment; the script is bundled and put into the page itself.
function inlineScripts(): Plugin {
  const root = new URL('.', import.meta.url).pathname;
  return {
    name: 'norvel-inline-scripts',
    transformIndexHtml: {
      order: 'pre',
      handler(html) {
        return html.replace(/<!--inline-script:([\w/.-]+)-->/g, (_all, entry: string) => {
          const out = buildSync({
            entryPoints: [root + entry],
            bundle: true,
            format: 'iife',
            minify: true,
            target: 'es2020',
            write: false,
          });
          return `<script>${out.outputFiles[0].text.replace(/<\/script/gi, '<\\/script')}</script>`;
        });
      },
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [inlineScripts()],
  esbuild: { jsx: 'automatic' },
  build: {
    target: 'es2022',
    assetsInlineLimit: 0,
    // The host's web view loads module preloads natively.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: Object.fromEntries(Object.entries(pages).map(([name, file]) => [name, new URL(file, import.meta.url).pathname])),
      output: {
        entryFileNames: 'assets/[name].js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: 'assets/[name][extname]',
        manualChunks: chunkFor,
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
  },
});
