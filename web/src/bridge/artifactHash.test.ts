import { readFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { describe, expect, it } from "vitest";
import { canonicalJson, contentHashOf, type ArtifactContent } from "./artifactHash";

// The core's own vectors: tests/artifacts/content_hash_vectors_test.cpp
// checks the same file against the store's hash.
const vectors = JSON.parse(
  readFileSync(fileURLToPath(new URL("../../../tests/artifacts/vectors/content_hash.json", import.meta.url)), "utf8"),
) as { name: string; record: ArtifactContent; contentHash: string }[];

describe("artifact content hash", () => {
  it.each(vectors.map((v) => [v.name, v] as const))("matches the core's vector: %s", async (_name, vector) => {
    expect(await contentHashOf(vector.record)).toBe(vector.contentHash);
  });

  it("orders members by their UTF-8 bytes and escapes as the core does", () => {
    // U+1F600 sorts before U+FF5E by UTF-16 code units (a surrogate), after it by UTF-8 bytes.
    expect(canonicalJson({ "\u{1F600}": 1, "\uFF5E": 2, b: [true, null], a: "q\"\\\u0001\n" })).toBe(
      '{"a":"q\\"\\\\\\u0001\\n","b":[true,null],"\uFF5E":2,"\u{1F600}":1}',
    );
  });

  it("refuses a number it cannot write in the core's form", () => {
    expect(() => canonicalJson({ size: 1.5 })).toThrow();
  });
});
