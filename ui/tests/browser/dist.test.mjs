// The packaged front-end as the shell embeds it: one page, one script, nothing inline, nothing
// from outside the package.
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { DIST } from './server.mjs';

const read = (relative) => readFileSync(path.join(DIST, relative), 'utf8');

test('the build output exists', () => {
  assert.ok(existsSync(path.join(DIST, 'index.html')), `no ${DIST}/index.html: run npm --prefix ui run build`);
});

test('the page loads one module script and one style sheet, with no inline script or style', () => {
  const html = read('index.html');
  const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
  assert.equal(scripts.length, 1);
  assert.match(scripts[0][1], /type="module"/);
  assert.match(scripts[0][1], /crossorigin/);
  assert.match(scripts[0][1], /src="\/assets\/index-[\w-]+\.js"/);
  assert.equal(scripts[0][2].trim(), '', 'no inline script');
  assert.doesNotMatch(html, /<style\b/);
  assert.doesNotMatch(html, /\son[a-z]+=/i, 'no inline event handler');
  assert.equal([...html.matchAll(/<link rel="stylesheet"[^>]*href="\/assets\/index-[\w-]+\.css"/g)].length, 1);
  assert.match(html, /<html lang="zh-CN">/);
  assert.match(html, /<meta name="theme-color" content="#f7f8fa"/);
  assert.match(html, /<link rel="icon" type="image\/png" href="\/assets\/zeptu-icon\.png"/);
  assert.match(html, /<title>Zeptu Desktop<\/title>/);
  assert.match(html, /<div id="root"><\/div>/);
});

test('the whole interface is a single script that evaluates no strings', () => {
  const scripts = readdirSync(path.join(DIST, 'assets')).filter((name) => name.endsWith('.js'));
  assert.equal(scripts.length, 1);
  const code = read(path.join('assets', scripts[0]));
  assert.doesNotMatch(code, /\beval\(/);
  assert.doesNotMatch(code, /new Function\(/);
  assert.doesNotMatch(code, /\bimport\(/, 'no chunk loaded later');
});

test('every file the page and the style sheet name is in the package', () => {
  const html = read('index.html');
  const css = readdirSync(path.join(DIST, 'assets')).filter((name) => name.endsWith('.css'));
  assert.equal(css.length, 1);
  const sheet = read(path.join('assets', css[0]));
  const referenced = [
    ...[...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((match) => match[1]),
    ...[...sheet.matchAll(/url\(\s*['"]?([^'")]+)['"]?\s*\)/g)].map((match) => match[1]),
  ];
  assert.ok(referenced.some((url) => url.endsWith('.woff2')), 'the font is part of the package');
  for (const url of referenced.filter((name) => !name.startsWith('data:'))) {
    assert.ok(url.startsWith('/assets/'), `${url} is a path of the package`);
    assert.ok(existsSync(path.join(DIST, url)), `${url} exists`);
  }
});
