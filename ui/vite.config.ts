import { defineConfig } from 'vitest/config';

// The web site origin is a build setting shared with the core (ZEPTU_SITE_ORIGIN); the default
// matches the core's default.
const siteOrigin = (process.env.ZEPTU_SITE_ORIGIN ?? 'https://www.zeptu.com').replace(/\/+$/, '');

export default defineConfig({
  base: '/',
  define: {
    __ZEPTU_SITE_ORIGIN__: JSON.stringify(siteOrigin),
  },
  // JSX through esbuild: no framework plugin is needed for a production build.
  esbuild: {
    jsx: 'automatic',
  },
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    target: 'es2020',
    // Every asset stays a file of its own: fonts and pictures come from the package.
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    reportCompressedSize: false,
    chunkSizeWarningLimit: 2048,
    rollupOptions: {
      onwarn(warning, warn) {
        // The component set marks its modules for server rendering; a browser bundle ignores that.
        if (warning.code === 'MODULE_LEVEL_DIRECTIVE') return;
        warn(warning);
      },
      output: {
        // One script file for the whole interface.
        inlineDynamicImports: true,
        entryFileNames: 'assets/index-[hash].js',
        assetFileNames: (asset) =>
          asset.names.some((name) => name.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    setupFiles: ['tests/unit/setup.ts'],
    restoreMocks: true,
  },
});
