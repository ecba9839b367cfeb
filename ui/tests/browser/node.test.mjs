// The suites run on the Node.js that package.json pins (installed by npm ci into node_modules),
// not on whatever node the machine has.
import { pinnedNodeProblem } from '../pinnedNode.mjs';
import { test } from 'node:test';
import assert from 'node:assert/strict';

test('the browser suites run on the pinned Node.js', () => {
  assert.equal(pinnedNodeProblem(), null);
});
