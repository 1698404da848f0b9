// The injected bootstrap script runs here in its own VM context, with a fake
// `window.webkit.messageHandlers.talix` in place of the shell's handler.
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { describe, expect, it, vi } from "vitest";
import type { TalixBridge } from "./talix";

const SOURCE = readFileSync(new URL("./bootstrap.js", import.meta.url), "utf8");

interface Page {
  talix: TalixBridge;
  __talixEmit(event: string, payload: unknown): void;
  console: { error: ReturnType<typeof vi.fn> };
}

function loadPage(postMessage?: (message: unknown) => unknown): Page {
  const page: Record<string, unknown> = { console: { error: vi.fn() } };
  page.window = page;
  if (postMessage) page.webkit = { messageHandlers: { talix: { postMessage } } };
  vm.createContext(page);
  vm.runInContext(SOURCE, page);
  return page as unknown as Page;
}

/** Every object's keys, in order, with the path that leads to the object. */
function keyOrder(value: unknown, path = "$"): Array<[string, string[]]> {
  if (Array.isArray(value)) return value.flatMap((item, index) => keyOrder(item, `${path}[${index}]`));
  if (value === null || typeof value !== "object") return [];
  const keys = Object.keys(value);
  return [[path, keys], ...keys.flatMap((key) => keyOrder((value as Record<string, unknown>)[key], `${path}.${key}`))];
}

// The shell's answer as WebKit hands it to the page: the text of a rejected
// Error, led by the answer mark (a refusal is led by "\u0015").
const answered = (text: string) => () => Promise.reject(new Error(`\u0006${text}`));

describe("bootstrap invoke", () => {
  it("posts the name and arguments and resolves with the parsed JSON answer", async () => {
    // The shell answers with the command's compact JSON text.
    const post = vi.fn(answered('{"required":false}'));
    const page = loadPage(post);
    await expect(page.talix.invoke("read_workspace_repair_status", { a: 1 })).resolves.toEqual({ required: false });
    await page.talix.invoke("bootstrap_workspace");
    expect(post.mock.calls).toEqual([
      [{ name: "read_workspace_repair_status", args: { a: 1 } }],
      [{ name: "bootstrap_workspace", args: {} }],
    ]);
  });

  it("keeps the keys in the order the core wrote them", async () => {
    const cases: Array<{ label: string; text: string; order: Array<[string, string[]]> }> = [
      {
        label: "repair status",
        text: '{"required":true,"message":"TALIX OS started safely.","details":["a","b"]}',
        order: [["$", ["required", "message", "details"]]],
      },
      {
        label: "nested objects in reverse alphabetical order",
        text: '{"zeta":{"y":1,"b":{"z":null,"a":[{"q":1,"c":2}]}},"alpha":[]}',
        order: [
          ["$", ["zeta", "alpha"]],
          ["$.zeta", ["y", "b"]],
          ["$.zeta.b", ["z", "a"]],
          ["$.zeta.b.a[0]", ["q", "c"]],
        ],
      },
    ];
    for (const c of cases) {
      const page = loadPage(answered(c.text));
      expect(keyOrder(await page.talix.invoke("x")), c.label).toEqual(c.order);
    }
  });

  it("resolves every JSON value the core may answer", async () => {
    const cases: Array<{ text: string; value: unknown }> = [
      { text: "null", value: null },
      { text: "true", value: true },
      { text: "42", value: 42 },
      { text: '"text \\u2028 \\" quoted"', value: 'text \u2028 " quoted' },
      { text: "[1,{}]", value: [1, {}] },
    ];
    for (const c of cases) {
      const page = loadPage(answered(c.text));
      await expect(page.talix.invoke("x"), c.text).resolves.toEqual(c.value);
    }
  });

  it("rejects an answer that is not JSON text", async () => {
    // Marked answers whose text is no JSON, and values WebKit resolves with on
    // its own (undefined for a reply the shell let go of).
    const cases: Array<{ label: string; post: () => unknown }> = [
      { label: "marked text that is not JSON", post: answered("{not json") },
      { label: "marked empty text", post: answered("") },
      ...[undefined, { required: false }, 7].map((value) => ({ label: `resolved ${String(value)}`, post: async () => value })),
    ];
    for (const c of cases) {
      const page = loadPage(c.post);
      await expect(page.talix.invoke("x"), c.label).rejects.toBe(
        "The answer of the TALIX OS command could not be read by the interface.",
      );
    }
  });

  it("reads answers with the JSON parser it found at document start", async () => {
    const page = loadPage(answered('{"b":1,"a":2}'));
    vm.runInContext("JSON.parse = () => ({ replaced: true });", page);
    await expect(page.talix.invoke("x")).resolves.toEqual({ b: 1, a: 2 });
  });

  it("rejects with the error sentence as a plain string", async () => {
    const cases: Array<{ label: string; rejection: unknown; sentence: string }> = [
      { label: "the shell's refusal", rejection: new Error("\u0015Command nope not found"), sentence: "Command nope not found" },
      // A sentence that itself begins with the answer mark is still a refusal.
      { label: "a refusal led by the answer mark", rejection: new Error('\u0015\u0006{"ok":true}'), sentence: '\u0006{"ok":true}' },
      // Refusals of WebKit or of the bridge for a page that is not the interface carry no mark.
      { label: "string", rejection: "Command nope not found", sentence: "Command nope not found" },
      { label: "Error", rejection: new Error("workspace_repair_required: back up first"), sentence: "workspace_repair_required: back up first" },
      { label: "error-like object", rejection: { message: "TALIX OS could not finish starting." }, sentence: "TALIX OS could not finish starting." },
    ];
    for (const c of cases) {
      const page = loadPage(() => Promise.reject(c.rejection));
      await expect(page.talix.invoke("x"), c.label).rejects.toBe(c.sentence);
    }
  });

  it("rejects instead of resolving when the core cannot answer", async () => {
    const cases: Array<{ label: string; page: Page; sentence: string }> = [
      { label: "no message handler", page: loadPage(), sentence: "The TALIX OS core is not connected to this page." },
      {
        label: "handler without a reply",
        page: loadPage(() => undefined),
        sentence: "The TALIX OS core did not answer the command read_workspace_repair_status.",
      },
      {
        label: "arguments that cannot be cloned",
        page: loadPage(() => {
          throw new Error("DataCloneError: The object can not be cloned.");
        }),
        sentence: "DataCloneError: The object can not be cloned.",
      },
    ];
    for (const c of cases) {
      await expect(c.page.talix.invoke("read_workspace_repair_status"), c.label).rejects.toBe(c.sentence);
    }
    await expect(loadPage(async () => null).talix.invoke("")).rejects.toBe("A TALIX OS command needs a non-empty name.");
  });
});

describe("bootstrap events", () => {
  it("delivers an event to the handlers of its name until they unlisten", () => {
    const page = loadPage();
    const run = vi.fn();
    const other = vi.fn();
    const unlistenRun = page.talix.listen("ruvek://run", run);
    page.talix.listen("provider://selection-changed", other);

    page.__talixEmit("ruvek://run", { id: 1 });
    expect(run).toHaveBeenCalledWith({ id: 1 }, "ruvek://run");
    expect(other).not.toHaveBeenCalled();

    unlistenRun();
    unlistenRun(); // a second call is harmless
    page.__talixEmit("ruvek://run", { id: 2 });
    expect(run).toHaveBeenCalledTimes(1);
    page.__talixEmit("no-listeners", null);
  });

  it("keeps each registration of the same handler separate", () => {
    const page = loadPage();
    const handler = vi.fn();
    const first = page.talix.listen("ondova://messages-updated", handler);
    page.talix.listen("ondova://messages-updated", handler);
    first();
    page.__talixEmit("ondova://messages-updated", 7);
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it("reaches every handler when one throws or removes another", () => {
    const page = loadPage();
    const calls: string[] = [];
    let unlistenLast: () => void = () => {};
    page.talix.listen("teams://delegation-progress", () => {
      calls.push("first");
      throw new Error("handler fault");
    });
    page.talix.listen("teams://delegation-progress", () => {
      calls.push("second");
      unlistenLast();
      page.talix.listen("teams://delegation-progress", () => calls.push("added during delivery"));
    });
    unlistenLast = page.talix.listen("teams://delegation-progress", () => calls.push("removed during delivery"));

    page.__talixEmit("teams://delegation-progress", {});
    expect(calls).toEqual(["first", "second"]);
    expect(page.console.error).toHaveBeenCalledTimes(1);
  });

  it("refuses a listen call without an event name or handler", () => {
    const page = loadPage();
    expect(() => page.talix.listen("", () => {})).toThrow(/event name/);
    expect(() => page.talix.listen("x", undefined as never)).toThrow(/handler/);
  });
});
