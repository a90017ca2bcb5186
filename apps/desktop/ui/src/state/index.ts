// The page's state containers, the feeds that fill them, and page mounting.
export * from "./alerts";
export * from "./session";
export * from "./startFailure";
export * from "./settings";
export * from "./account";
export * from "./feeds";
export { mountPage, WindowRoot } from "./mount";
