// Tells whether this process runs on the Node.js that package.json pins as a development
// dependency: null when it does, else what is wrong.
import { readFileSync, realpathSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const ui = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');

export function pinnedNodeProblem() {
  const pinned = JSON.parse(readFileSync(path.join(ui, 'package.json'), 'utf8')).devDependencies.node;
  const own = realpathSync(path.join(ui, 'node_modules', '.bin', 'node'));
  const running = realpathSync(process.execPath);
  if (running !== own) return `runs on ${running} ${process.version}, not on ${own}`;
  if (process.version !== `v${pinned}`) return `runs on Node.js ${process.version}, package.json pins ${pinned}`;
  return null;
}
