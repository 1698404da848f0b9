// A panel folded to its heading and one line that sums it up, opened and
// folded again with a click on the heading. What the panel holds stays on
// the page while it is folded, so nothing typed into it is lost. Whether a
// fold is open is kept while another area is shown, for the life of the
// page (the frame shows one area at a time, so an area's own state goes
// when the user leaves it).
import { useState, type ReactNode } from "react";

const opened = new Map<string, boolean>();

/** Forgets which folds were opened: between view tests. */
export function forgetFolds(): void {
  opened.clear();
}

/** Opens the fold around `element`, if it sits in one, so it can be shown. */
export function openFoldAround(element: Element): void {
  const fold = element.closest("details.fold");
  if (fold instanceof HTMLDetailsElement && !fold.open) fold.open = true;
}

export function Fold({
  id,
  title,
  titleId,
  summary,
  level = 2,
  children,
}: {
  id: string;
  title: string;
  /** The heading's id, for a panel labelled by it. */
  titleId?: string;
  /** One line on what the panel holds, shown beside the heading. */
  summary: ReactNode;
  /** The heading's level: 2 for a panel of the area, 3 for one inside a panel. */
  level?: 2 | 3;
  children: ReactNode;
}) {
  const [open, setOpen] = useState(() => opened.get(id) ?? false);
  const Heading = level === 3 ? "h3" : "h2";
  return (
    <details
      id={id}
      className="fold"
      open={open}
      onToggle={(event) => {
        const now = event.currentTarget.open;
        opened.set(id, now);
        setOpen(now);
      }}
    >
      <summary className="fold-head">
        <Heading className="fold-title" id={titleId}>
          {title}
        </Heading>
        <span className="fold-summary">{summary}</span>
      </summary>
      <div className="fold-body">{children}</div>
    </details>
  );
}
