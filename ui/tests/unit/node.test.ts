// The unit suites run on the Node.js that package.json pins, not on the machine's own node.
import { pinnedNodeProblem } from '../pinnedNode.mjs';
import { expect, it } from 'vitest';

it('runs on the pinned Node.js', () => {
  expect(pinnedNodeProblem()).toBeNull();
});
