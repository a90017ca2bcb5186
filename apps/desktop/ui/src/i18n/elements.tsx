// Texts in which some placeholders are drawn as elements (a key cap, a link)
// and the others are filled as text.
import { Fragment, type ReactNode } from "react";
import type { StringKey } from "./tables";
import { fillWithElements, translateParts, type TextParams } from "./translate";

function render(parts: readonly ReactNode[]): ReactNode {
  return (
    <>
      {parts.map((part, index) => (
        <Fragment key={index}>{part}</Fragment>
      ))}
    </>
  );
}

/** A text with the placeholders named in `elements` drawn as those elements. */
export function textWithElements(
  text: string,
  elements: Readonly<Record<string, ReactNode>>,
  params?: TextParams,
): ReactNode {
  return render(fillWithElements<ReactNode>(text, elements, params));
}

/** The text of a key with the placeholders named in `elements` drawn as those elements. */
export function translateElements(
  key: StringKey,
  elements: Readonly<Record<string, ReactNode>>,
  params?: TextParams,
): ReactNode {
  return render(translateParts<ReactNode>(key, elements, params));
}
