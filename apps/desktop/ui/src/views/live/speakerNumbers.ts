// The speakers' numbers of the page's session, for every view of the page that labels
// lines with them (the live view's stream, the overlay's rows).
import { useSyncExternalStore } from "react";
import { watchSegments } from "../../state";
import { SpeakerOrderFold } from "./model";

// One fold for the page's life, watching the lines from its first use on: a view shown
// again (the live view after the settings, say) finds every speaker at its number, where
// a fold of its own would number the held lines' speakers by first appearance again.
let page: { fold: SpeakerOrderFold; changed: Set<() => void> } | null = null;

function pageNumbers(): { fold: SpeakerOrderFold; changed: Set<() => void> } {
  if (page === null) {
    const made = { fold: new SpeakerOrderFold(), changed: new Set<() => void>() };
    watchSegments(made.fold, () => {
      for (const changed of made.changed) changed();
    });
    page = made;
  }
  return page;
}

function subscribe(changed: () => void): () => void {
  const numbers = pageNumbers();
  numbers.changed.add(changed);
  return () => {
    numbers.changed.delete(changed);
  };
}

function current(): readonly (string | null)[] {
  return pageNumbers().fold.value();
}

/** The speaker ids by number (`SpeakerOrderFold`'s value), the same for every view of the page. */
export function useSpeakerNumbers(): readonly (string | null)[] {
  return useSyncExternalStore(subscribe, current);
}
