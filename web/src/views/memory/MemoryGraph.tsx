// The memory graph of the signed-in account, page by page: its nodes and
// its edges, newest first, each list moved forward with the cursor the core
// hands back with a page and back along the cursors already used. A profile
// fact's node can be suppressed (left out of documents and prompts, the
// record kept) or restored, with the reason the core records; a refusal is
// shown as the core worded it. Labels are shown as text.
import { useCallback, useEffect, useState } from "react";
import {
  governGraphNode,
  profileFactKeyOf,
  readGraphEdgePage,
  readGraphNodePage,
  type GraphEdge,
  type GraphNode,
  type GraphPage,
} from "../../bridge/memoryWiki";
import { SaveStatus, TextField } from "../fields";
import { useGuardedRun } from "../MemoryLedger";
import { codeWords, localTime } from "../words";
import { factName, factTitle, nodeIdWords } from "./factLabel";

// The kinds of edges in words; the core's code stays in the row's data.
const EDGE_WORDS: Readonly<Record<string, string>> = {
  agent_recorded_profile_fact: "Recorded the fact",
  cites: "Cites",
};

export const GRAPH_PAGE_SIZE = 50;

/**
 * A keyset-paged list: `cursors[i]` is the cursor page i was read with (null
 * for the first page), so "previous" reads the page before again with its
 * own cursor rather than guessing one.
 */
function usePages<T>(read: (cursor: string | null, limit: number) => Promise<GraphPage<T>>) {
  const [cursors, setCursors] = useState<readonly (string | null)[]>([null]);
  const [page, setPage] = useState<GraphPage<T> | null>(null);
  const guarded = useGuardedRun();
  const { run } = guarded;

  const go = useCallback(
    (next: readonly (string | null)[]) =>
      run(
        () => read(next[next.length - 1] ?? null, GRAPH_PAGE_SIZE),
        (answer) => {
          setCursors(next);
          setPage(answer);
        },
        true,
      ),
    [run, read],
  );

  useEffect(() => go([null]), [go]);

  return {
    page,
    index: cursors.length - 1,
    progress: guarded.progress,
    busy: guarded.busy,
    next: () => page?.nextCursor != null && go([...cursors, page.nextCursor]),
    previous: () => cursors.length > 1 && go(cursors.slice(0, -1)),
    reload: () => go(cursors),
  };
}

function Pager({
  id,
  noun,
  index,
  page,
  busy,
  onPrevious,
  onNext,
}: {
  id: string;
  noun: string;
  index: number;
  page: GraphPage<unknown>;
  busy: boolean;
  onPrevious: () => void;
  onNext: () => void;
}) {
  const first = index * page.limit + 1;
  const last = index * page.limit + page.items.length;
  return (
    <div className="form-actions graph-pager">
      <button type="button" id={`${id}-previous`} disabled={busy || index === 0} onClick={onPrevious}>
        Previous page
      </button>
      <span id={`${id}-position`}>
        {page.items.length === 0 ? `No ${noun.toLowerCase()}` : `${noun} ${first}–${last} of ${page.total}`}
      </span>
      <button type="button" id={`${id}-next`} disabled={busy || page.nextCursor === null} onClick={onNext}>
        Next page
      </button>
    </div>
  );
}

interface Governing {
  readonly key: string;
  readonly suppress: boolean;
}

function NodeRows({ nodes, onGovern }: { nodes: readonly GraphNode[]; onGovern: (governing: Governing) => void }) {
  return (
    <table className="records graph-nodes">
      <thead>
        <tr>
          <th scope="col">Label</th>
          <th scope="col">Type</th>
          <th scope="col">Section</th>
          <th scope="col">Links</th>
          <th scope="col">Updated</th>
          <th scope="col">
            <span className="visually-hidden">Actions</span>
          </th>
        </tr>
      </thead>
      <tbody>
        {nodes.map((node) => {
          const key = profileFactKeyOf(node);
          return (
            <tr key={node.nodeId} data-node-id={node.nodeId} className={node.suppressed ? "graph-node-suppressed" : undefined}>
              <td className="graph-node-label">
                {factTitle(node.label, key)}
                {node.suppressed ? " (suppressed)" : ""}
              </td>
              <td className="graph-node-type" data-type={node.nodeType}>
                {codeWords(node.nodeType)}
              </td>
              <td className="graph-node-section" data-section={node.section}>
                {codeWords(node.section)}
              </td>
              <td>{node.degree}</td>
              <td>{localTime(node.updatedAt)}</td>
              <td className="record-actions">
                {key !== null && (
                  <button
                    type="button"
                    aria-label={`${node.suppressed ? "Restore" : "Suppress"} ${node.nodeId}`}
                    onClick={() => onGovern({ key, suppress: !node.suppressed })}
                  >
                    {node.suppressed ? "Restore…" : "Suppress…"}
                  </button>
                )}
              </td>
            </tr>
          );
        })}
      </tbody>
    </table>
  );
}

/** The labels of the nodes on the page that are not facts, for the edges that name them (a fact by its name). */
function nodeLabels(nodes: readonly GraphNode[]): Map<string, string> {
  return new Map(nodes.filter((n) => profileFactKeyOf(n) === null).map((n) => [n.nodeId, n.label]));
}

function EdgeRows({ edges, labels }: { edges: readonly GraphEdge[]; labels: ReadonlyMap<string, string> }) {
  const name = (nodeId: string) => labels.get(nodeId) ?? nodeIdWords(nodeId);
  return (
    <table className="records graph-edges">
      <thead>
        <tr>
          <th scope="col">Type</th>
          <th scope="col">From</th>
          <th scope="col">To</th>
          <th scope="col">Updated</th>
        </tr>
      </thead>
      <tbody>
        {edges.map((edge) => (
          <tr key={edge.edgeId} data-edge-id={edge.edgeId}>
            <td className="graph-edge-type" data-type={edge.edgeType}>
              {codeWords(edge.edgeType, EDGE_WORDS)}
            </td>
            <td className="graph-edge-from" data-node-id={edge.fromNodeId}>
              {name(edge.fromNodeId)}
            </td>
            <td className="graph-edge-to" data-node-id={edge.toNodeId}>
              {name(edge.toNodeId)}
            </td>
            <td>{localTime(edge.updatedAt)}</td>
          </tr>
        ))}
      </tbody>
    </table>
  );
}

function GovernForm({ governing, onDone, onCancel }: { governing: Governing; onDone: (suppressedFacts: number) => void; onCancel: () => void }) {
  const [reason, setReason] = useState("");
  const { progress, run, busy } = useGuardedRun();
  const verb = governing.suppress ? "Suppress" : "Restore";
  return (
    <div id="graph-govern" className="record-form" role="group" aria-labelledby="graph-govern-title">
      <h3 id="graph-govern-title">
        {verb} the fact {factName(governing.key)}
      </h3>
      <TextField
        id="graph-govern-reason"
        label="Reason"
        value={reason}
        onChange={setReason}
        hint={governing.suppress ? "Why this fact should be left out of memory." : "Why this fact should be brought back."}
      />
      <div className="form-actions">
        <button
          type="button"
          id="graph-govern-confirm"
          className="primary"
          disabled={busy}
          onClick={() => run(() => governGraphNode(governing.suppress, governing.key, reason), (counts) => onDone(counts.suppressedFactCount), true)}
        >
          {verb} fact
        </button>
        <button type="button" id="graph-govern-cancel" disabled={busy} onClick={onCancel}>
          Cancel
        </button>
      </div>
      <SaveStatus id="graph-govern" progress={progress} />
    </div>
  );
}

/** The memory graph's nodes and edges, paged, with suppression and restoration of profile facts. */
export function MemoryGraph() {
  const nodes = usePages(readGraphNodePage);
  const edges = usePages(readGraphEdgePage);
  const [governing, setGoverning] = useState<Governing | null>(null);
  const [suppressedFacts, setSuppressedFacts] = useState<number | null>(null);
  const { reload } = nodes;

  const governed = (count: number) => {
    setGoverning(null);
    setSuppressedFacts(count);
    reload();
  };

  return (
    <section aria-labelledby="graph-title" className="memory-graph">
      <h2 id="graph-title">Memory graph</h2>
      {suppressedFacts !== null && (
        <p id="graph-suppressed-count" role="status">
          Suppressed facts: {suppressedFacts}
        </p>
      )}
      <h3 id="graph-nodes-title">Nodes</h3>
      <SaveStatus id="graph-nodes" progress={nodes.progress} />
      {nodes.page !== null && (
        <>
          <NodeRows nodes={nodes.page.items} onGovern={setGoverning} />
          <Pager
            id="graph-nodes"
            noun="Nodes"
            index={nodes.index}
            page={nodes.page}
            busy={nodes.busy}
            onPrevious={nodes.previous}
            onNext={nodes.next}
          />
        </>
      )}
      {governing !== null && (
        <GovernForm key={`${governing.key}-${governing.suppress}`} governing={governing} onDone={governed} onCancel={() => setGoverning(null)} />
      )}
      <h3 id="graph-edges-title">Edges</h3>
      <SaveStatus id="graph-edges" progress={edges.progress} />
      {edges.page !== null && (
        <>
          <EdgeRows edges={edges.page.items} labels={nodeLabels(nodes.page?.items ?? [])} />
          <Pager
            id="graph-edges"
            noun="Edges"
            index={edges.index}
            page={edges.page}
            busy={edges.busy}
            onPrevious={edges.previous}
            onNext={edges.next}
          />
        </>
      )}
    </section>
  );
}
