import { version } from "../../package.json";

/** The product version, as the package states it; the build keeps the package's version
 * equal to the project version, the one place where it is set. */
export const productVersion: string = version;
