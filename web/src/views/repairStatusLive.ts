// The start-up status as the footer shows it after start-up: read once by
// the start page, then again whenever something that changes it finishes
// (a Start fresh clears the notes it leaves behind), so the footer never
// goes on naming work that is done. The newest read wins.
import { useEffect, useRef, useState } from "react";
import { readWorkspaceRepairStatus, type WorkspaceRepairStatus } from "../bridge/commands";

const readers = new Set<() => void>();

/** Asks every shown status line to read the start-up status again. */
export function repairStatusChanged(): void {
  for (const read of [...readers]) read();
}

/** The start-up status, from `initial` until it is read again. */
export function useLiveRepairStatus(initial: WorkspaceRepairStatus): WorkspaceRepairStatus {
  const [status, setStatus] = useState(initial);
  const asked = useRef(0);
  useEffect(() => {
    let live = true;
    const read = () => {
      const request = ++asked.current;
      readWorkspaceRepairStatus().then(
        (now) => live && request === asked.current && setStatus(now),
        // A read that fails leaves the line as it was.
        () => {},
      );
    };
    readers.add(read);
    return () => {
      live = false;
      readers.delete(read);
    };
  }, []);
  return status;
}
