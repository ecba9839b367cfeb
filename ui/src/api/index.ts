export * from './commands';
export { errorCode, errorMessage, localErrorKeys } from './errors';
