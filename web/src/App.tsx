import { useCallback, useEffect, useState } from "react";
import { readWorkspaceRepairStatus, repairOutcome, type WorkspaceRepairStatus } from "./bridge/commands";
import { errorSentence } from "./bridge/talix";
import { routeFromSearch } from "./route";
import { AppFrame } from "./views/AppFrame";
import { lazyView } from "./views/lazyView";
import { StartupLoading, StartupReadFailed, StartupStatusScreen } from "./views/StartupStatus";
import { useZoomKeys } from "./window/zoom";

// A session window's code is loaded only in the windows that show one.
const SessionWindow = lazyView("coding session", () =>
  import("./views/SessionWindow").then((m) => m.SessionWindow),
);

type StatusLoad =
  | { readonly state: "loading" }
  | { readonly state: "failed"; readonly sentence: string }
  | { readonly state: "loaded"; readonly status: WorkspaceRepairStatus };

/** The main window: the start-up status first, then the application frame. */
function MainWindow() {
  const [load, setLoad] = useState<StatusLoad>({ state: "loading" });
  const [continued, setContinued] = useState(false);
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    let live = true;
    setLoad({ state: "loading" });
    readWorkspaceRepairStatus().then(
      (status) => live && setLoad({ state: "loaded", status }),
      (error: unknown) => live && setLoad({ state: "failed", sentence: errorSentence(error) }),
    );
    return () => {
      live = false;
    };
  }, [attempt]);

  const retry = useCallback(() => setAttempt((n) => n + 1), []);
  const proceed = useCallback(() => setContinued(true), []);

  if (load.state === "loading") return <StartupLoading />;
  if (load.state === "failed") return <StartupReadFailed sentence={load.sentence} onRetry={retry} />;
  const outcome = repairOutcome(load.status);
  if (outcome === "ready" || (outcome === "attention" && continued)) return <AppFrame status={load.status} />;
  return <StartupStatusScreen status={load.status} onContinue={proceed} />;
}

export function App({ search }: { search: string }) {
  useZoomKeys();
  const route = routeFromSearch(search);
  if (route.kind === "session") return <SessionWindow sessionId={route.sessionId} />;
  if (route.kind === "session-missing") return <SessionWindow sessionId={null} />;
  return <MainWindow />;
}
