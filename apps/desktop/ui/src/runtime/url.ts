/** One query parameter of the page's URL, or null when absent (or outside a browser). */
export function queryParam(name: string): string | null {
  if (typeof location === "undefined") return null;
  return new URLSearchParams(location.search).get(name);
}

/** True when the page URL has the query parameter at all, with or without a value. */
export function hasQueryParam(name: string): boolean {
  if (typeof location === "undefined") return false;
  return new URLSearchParams(location.search).has(name);
}
