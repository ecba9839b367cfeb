// Places in the frame that later screens fill. Each one is a deliberately small stand-in: the
// workspace, the English support tickets and the update prompt replace them with their own
// components and keep the props given here.
import { SupportTicketsDialog } from '../support/SupportTicketsDialog';
import { UpdatePrompt } from '../update/UpdatePrompt';
import type { SessionUser } from './types';
import { WorkspacePage } from '../workspace/WorkspacePage';

export interface WorkspaceProps {
  user: SessionUser;
  onRecharge: () => void;
}

/** The signed-in body. Keyed by the user's identifier, so a new user starts with fresh state. */
export function WorkspaceArea({ user, onRecharge }: WorkspaceProps) {
  return <WorkspacePage user={user} onRecharge={onRecharge} />;
}

export interface TicketDialogProps {
  open: boolean;
  onClose: () => void;
}

/** The support dialog of the English interface. */
export function SupportTicketArea({ open, onClose }: TicketDialogProps) {
  return <SupportTicketsDialog open={open} onClose={onClose} />;
}

/** The update prompt at the start of the header actions. */
export function UpdatePromptArea() {
  return <UpdatePrompt />;
}
