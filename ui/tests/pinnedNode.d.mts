export function pinnedNodeProblem(): string | null;
