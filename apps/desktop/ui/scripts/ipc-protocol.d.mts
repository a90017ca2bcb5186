export const commandListPath: string;
export const generatedPath: string;
export interface CommandListEntry {
  key: string;
  name: string;
  args: Record<string, string>;
  reply: string;
}
export interface EventListEntry {
  key: string;
  name: string;
  payload: string;
}
export interface CommandList {
  commands: CommandListEntry[];
  events: EventListEntry[];
}
export function tsType(word: string): string;
export function renderProtocol(list: CommandList): string;
export function readCommandList(): CommandList;
