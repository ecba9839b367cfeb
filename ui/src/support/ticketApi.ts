// The service operations of the support dialog, each through the gateway command.
import { callGateway } from '../api';
import { PAGE_SIZE, type TicketCaptcha, type TicketConfig, type TicketDetail, type TicketPage } from './rules';

export interface CaptchaAnswer {
  captchaId: string;
  captchaCode: string;
}

export const ticketApi = {
  page: (pageNo: number) => callGateway('ticketPage', { pageNo, pageSize: PAGE_SIZE }) as Promise<TicketPage>,
  detail: (ticketNo: string) => callGateway('ticketDetail', { ticketNo }) as Promise<TicketDetail>,
  config: () => callGateway('ticketConfig', {}) as Promise<TicketConfig>,
  captcha: () => callGateway('ticketCaptcha', {}) as Promise<TicketCaptcha>,
  create: (fields: { category: number; title: string; description: string } & Partial<CaptchaAnswer>) =>
    callGateway('ticketCreate', { ...fields }) as Promise<TicketDetail>,
  reply: (ticketNo: string, contentMarkdown: string, captcha?: CaptchaAnswer) =>
    callGateway('ticketReply', { ticketNo, contentMarkdown, ...captcha }) as Promise<TicketDetail>,
};
