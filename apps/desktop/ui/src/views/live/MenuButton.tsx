// A button that opens a menu above or below itself; pressing it again closes the menu.
import { useRef, useState, type ReactNode } from "react";
import { Menu, type MenuEntry } from "../shared/Menu";

export interface MenuButtonProps {
  /** The `data-control` name of the button. */
  control: string;
  /** The button's accessible name and tooltip. */
  label: string;
  /** The accessible name of the menu; the button's label unless given. */
  menuLabel?: string;
  /** What the button shows (an icon). */
  children: ReactNode;
  entries: readonly MenuEntry[];
  className?: string;
  /** Extra class of the open menu ("end" aligns it with the button's end). */
  menuClassName?: string;
  disabled?: boolean;
  /** Called each time the menu opens. */
  onOpen?: () => void;
  /** Extra data attributes of the button. */
  data?: Record<`data-${string}`, string>;
}

export function MenuButton({ control, label, menuLabel, children, entries, className, menuClassName, disabled, onOpen, data }: MenuButtonProps) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  return (
    <span className="live-menu-anchor">
      <button
        ref={button}
        type="button"
        className={className ?? "live-control"}
        data-control={control}
        {...data}
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={label}
        title={label}
        disabled={disabled}
        onClick={() => {
          if (!open) onOpen?.();
          setOpen(!open);
        }}
      >
        {children}
      </button>
      {open && (
        <Menu
          label={menuLabel ?? label}
          entries={entries}
          onClose={() => setOpen(false)}
          anchor={button}
          className={["live-popup", menuClassName].filter(Boolean).join(" ")}
        />
      )}
    </span>
  );
}
