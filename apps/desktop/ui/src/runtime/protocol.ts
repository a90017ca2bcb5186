// Types derived from the command and event maps: what each command takes and
// answers, what each event carries.
import type { CommandMap, CommandName, EventMap, EventName } from "./names";

export type CommandArgsOf<C extends CommandName> = CommandMap[C]["args"];
export type CommandReply<C extends CommandName> = CommandMap[C]["reply"];
export type EventPayload<E extends EventName> = EventMap[E];

/** The argument list of a call of command C: optional when the command takes no arguments. */
export type CommandArgsParam<C extends CommandName> =
  Record<string, never> extends CommandArgsOf<C> ? [args?: CommandArgsOf<C>] : [args: CommandArgsOf<C>];
