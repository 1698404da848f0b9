// Helpers for the jsdom view tests: mount a tree, let the bridge's promises
// settle, answer commands through a fake `window.talix`, and drive form
// fields the way a user does, so React sees the same events.
import { act, type ReactNode } from "react";
import { createRoot, type Root } from "react-dom/client";
import { expect, vi } from "vitest";
import { App } from "../App";
import { REPAIR_READY_MESSAGE } from "../bridge/commands";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let mounted: { root: Root; container: HTMLElement } | null = null;

// How long settle() waits at most for the code of a view that loads on
// first use: only a guard against a view that never loads, well inside the
// test time-out, since on a loaded machine the import alone can take longer
// than ten seconds.
const VIEW_LOAD_LIMIT_MS = 45000;

/**
 * Lets pending bridge promises resolve and React apply what they set. A view
 * whose code loads on first use is waited for, so a test sees the view
 * itself, as a user does a moment after opening it.
 */
export async function settle() {
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
  const deadline = Date.now() + VIEW_LOAD_LIMIT_MS;
  while (document.querySelector(".view-loading") !== null && Date.now() < deadline) {
    await act(async () => {
      await new Promise((resolve) => setTimeout(resolve, 5));
    });
  }
}

export async function render(ui: ReactNode): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  mounted = { root, container };
  await act(async () => root.render(ui));
  await settle();
  return container;
}

export function unmount() {
  if (!mounted) return;
  const { root, container } = mounted;
  act(() => root.unmount());
  container.remove();
  mounted = null;
  delete (globalThis as { talix?: unknown }).talix;
}

export type Answer = (args: Record<string, unknown>) => Promise<unknown>;

/**
 * A bridge that answers each command from `answers` and refuses any other.
 * The start-up status is ready unless `answers` says otherwise.
 */
export function bridgeAnswering(answers: Record<string, Answer>) {
  const all: Record<string, Answer> = {
    read_workspace_repair_status: async () => ({ required: false, message: REPAIR_READY_MESSAGE, details: [] }),
    read_account_sign_in_hint: async () => null,
    // The composer's drafts: none kept, every keep taken.
    read_ruvek_draft: async (args: Record<string, unknown>) => ({ conversationId: args.conversationId ?? null, content: "", updatedAt: null }),
    save_ruvek_draft: async (args: Record<string, unknown>) => {
      const input = (args.input ?? {}) as { conversationId?: string; content?: string };
      return { conversationId: input.conversationId ?? null, content: input.content ?? "", updatedAt: null };
    },
    ...answers,
  };
  const invoke = vi.fn((name: string, args: Record<string, unknown> = {}) =>
    (all[name] ?? (() => Promise.reject(`unexpected ${name}`)))(args),
  );
  (globalThis as { talix?: unknown }).talix = { invoke, listen: vi.fn(() => () => {}) };
  return invoke;
}

/** The calls of one command, as their argument objects. */
export function callsOf(invoke: ReturnType<typeof bridgeAnswering>, name: string): Array<Record<string, unknown>> {
  return invoke.mock.calls.filter(([n]) => n === name).map(([, args]) => args ?? {});
}

/** The main window opened at one area. */
export async function renderArea(label: string): Promise<HTMLElement> {
  const container = await render(<App search="" />);
  await click(button(container, label));
  expect(text(container, "#area-title")).toBe(label);
  return container;
}

export function text(container: ParentNode, selector: string): string | null {
  return container.querySelector(selector)?.textContent ?? null;
}

/**
 * The core's own sentence an error line shows: under "Details" where the
 * line leads with plain words (an account notice, an unreachable service, a
 * refused key), else the line's text. A line with plain words must have them.
 */
export function coreSentence(container: ParentNode, selector: string): string | null {
  const line = container.querySelector(selector);
  if (line === null) return null;
  const original = line.querySelector(".error-original");
  if (original === null) return line.textContent;
  expect(line.querySelector(".error-plain, .account-notice-plain")?.textContent ?? "", selector).not.toBe("");
  return original.textContent;
}

export function texts(container: ParentNode, selector: string): string[] {
  return [...container.querySelectorAll(selector)].map((e) => e.textContent ?? "");
}

/** The button whose text or accessible label is `name`. */
export function button(container: ParentNode, name: string): HTMLButtonElement {
  const found = [...container.querySelectorAll("button")].find(
    (b) => b.textContent === name || b.getAttribute("aria-label") === name,
  );
  expect(found, name).toBeTruthy();
  return found!;
}

export function element<T extends Element>(container: ParentNode, selector: string): T {
  const found = container.querySelector<T>(selector);
  expect(found, selector).toBeTruthy();
  return found!;
}

export async function click(target: HTMLElement) {
  await act(async () => target.click());
  await settle();
}

/** Replaces a field's text as typing would, through the element's own value setter. */
export async function type(field: HTMLInputElement | HTMLTextAreaElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(Object.getPrototypeOf(field), "value")!.set!;
  await act(async () => {
    setter.call(field, value);
    field.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

export async function choose(select: HTMLSelectElement, value: string) {
  const setter = Object.getOwnPropertyDescriptor(HTMLSelectElement.prototype, "value")!.set!;
  await act(async () => {
    setter.call(select, value);
    select.dispatchEvent(new Event("change", { bubbles: true }));
  });
}

/** A key pressed on `target` (a keydown that bubbles), and what it set off settled. */
export async function press(target: Element, key: string, options: KeyboardEventInit = {}) {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...options }));
  });
  await act(async () => {
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

/** A promise with its resolve and reject exposed, for answers that arrive later. */
export function deferred<T>() {
  let resolve: (value: T) => void = () => {};
  let reject: (reason: unknown) => void = () => {};
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Delivers a core event to every handler the page has listening for it. */
export async function emitEvent(event: string, payload: unknown) {
  const listen = (globalThis as unknown as { talix: { listen: ReturnType<typeof vi.fn> } }).talix.listen;
  const handlers = listen.mock.calls.filter(([name]) => name === event).map(([, handler]) => handler as (p: unknown, e: string) => void);
  expect(handlers.length, event).toBeGreaterThan(0);
  await act(async () => {
    for (const handler of handlers) handler(payload, event);
  });
  await settle();
}
