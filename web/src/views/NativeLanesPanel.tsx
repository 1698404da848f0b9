import { useCallback, useEffect, useRef, useState } from "react";
import { readLanes, type LaneSnapshot, type LanesSnapshot } from "../bridge/nativeLanes";
import { errorSentence } from "../bridge/talix";
import { ErrorLine } from "./errorLine";
import { LaneCard } from "./LaneCard";

type Load = { state: "reading" } | { state: "read"; lanes: LanesSnapshot } | { state: "failed"; sentence: string };

/** The account's two model lanes, TALIX Node and Zurirorer, one card each. */
export function NativeLanesPanel() {
  const [load, setLoad] = useState<Load>({ state: "reading" });
  const live = useRef(true);
  const refresh = useCallback(() => {
    readLanes().then(
      (lanes) => live.current && setLoad({ state: "read", lanes }),
      (reason: unknown) => live.current && setLoad({ state: "failed", sentence: errorSentence(reason) }),
    );
  }, []);
  useEffect(() => {
    live.current = true;
    refresh();
    return () => {
      live.current = false;
    };
  }, [refresh]);

  const replace = (lane: LaneSnapshot) =>
    setLoad((current) => (current.state === "read" ? { state: "read", lanes: { ...current.lanes, [lane.lane]: lane } } : current));

  return (
    <section className="native-lanes" aria-labelledby="native-lanes-title" aria-busy={load.state === "reading"}>
      <h2 id="native-lanes-title">Model lanes</h2>
      {load.state === "reading" && <p className="native-lanes-reading">Reading the lanes…</p>}
      {load.state === "failed" && (
        <>
          <ErrorLine className="native-lanes-error" sentence={load.sentence} />
          <button type="button" id="native-lanes-retry" onClick={refresh}>
            Try again
          </button>
        </>
      )}
      {load.state === "read" && (
        <ul className="lane-cards">
          {[load.lanes.node, load.lanes.zurirorer].map((lane) => (
            <LaneCard key={`${lane.lane}:${lane.resolvedRoute}`} lane={lane} onChanged={replace} />
          ))}
        </ul>
      )}
    </section>
  );
}
