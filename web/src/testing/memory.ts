// Memory records as the core writes them, for the view tests. Any field a
// test cares about is given in `overrides`.
export function memoryRecord(memoryId: string, revision: number, overrides: Record<string, unknown> = {}) {
  return {
    memoryId,
    kind: "fact",
    title: `${memoryId} r${revision}`,
    markdown: "",
    data: {},
    fieldClassification: "standard",
    tags: [],
    links: [],
    provenance: { source: "user" },
    confidence: 1,
    assertionState: "active",
    revision,
    tombstone: false,
    hlc: { wallTime: "t", counter: revision, nodeId: "d" },
    originDeviceId: "d",
    eventId: `event.${memoryId}.${revision}`,
    contentHash: "h",
    createdAt: "2026-12-01T00:00:00Z",
    updatedAt: `2026-12-0${revision}T00:00:00Z`,
    ...overrides,
  };
}
