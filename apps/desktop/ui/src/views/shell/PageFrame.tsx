// The frame every page is drawn in: a plain container inside the application, the
// preview stage in an ordinary browser.
import type { ReactNode } from "react";
import { isNative, type WindowLabel } from "../../runtime";

export function PageFrame({ kind, children }: { kind: WindowLabel; children: ReactNode }) {
  if (isNative()) return <div className="page-frame">{children}</div>;
  return (
    <div className="preview-stage" data-stage={kind}>
      <div className="preview-frame">{children}</div>
    </div>
  );
}
