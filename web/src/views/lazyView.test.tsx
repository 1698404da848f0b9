// @vitest-environment jsdom
import { act, type ReactNode } from "react";
import { createRoot } from "react-dom/client";
import { afterEach, describe, expect, it, vi } from "vitest";
import { bridgeAnswering, button, click, deferred, render, settle, text, unmount } from "../testing/dom";
import { App } from "../App";
import { lazyView, viewLoadFailedSentence } from "./lazyView";

function Greeting({ who }: { who: string }) {
  return <p id="greeting">Hello {who}</p>;
}

const cleanups: Array<() => void> = [];

/** Renders without waiting for a view's code, so the loading line can be seen. */
async function mount(ui: ReactNode): Promise<HTMLElement> {
  const container = document.createElement("div");
  document.body.append(container);
  const root = createRoot(container);
  await act(async () => root.render(ui));
  cleanups.push(() => {
    act(() => root.unmount());
    container.remove();
  });
  return container;
}

afterEach(() => {
  for (const cleanup of cleanups.splice(0)) cleanup();
  unmount();
});

describe("a view loaded on first use", () => {
  it("says it is loading, then shows the view with its props, and later renders at once", async () => {
    const code = deferred<typeof Greeting>();
    const load = vi.fn(() => code.promise);
    const View = lazyView<{ who: string }>("Greeting", load);

    const first = await mount(<View who="Ada" />);
    expect(text(first, ".view-loading")).toBe("Loading Greeting…");
    expect(first.querySelector(".view-loading")?.getAttribute("aria-busy")).toBe("true");
    await act(async () => code.resolve(Greeting));
    expect(text(first, "#greeting")).toBe("Hello Ada");

    const again = await mount(<View who="Grace" />);
    expect(text(again, ".view-loading")).toBeNull();
    expect(text(again, "#greeting")).toBe("Hello Grace");
    expect(load).toHaveBeenCalledTimes(1);
  });

  it("says plainly why its code could not be loaded, and loads it again on request", async () => {
    const load = vi
      .fn<() => Promise<typeof Greeting>>()
      .mockRejectedValueOnce(new TypeError("Importing a module script failed."))
      .mockResolvedValueOnce(Greeting);
    const View = lazyView<{ who: string }>("Greeting", load);

    const container = await render(<View who="Ada" />);
    expect(text(container, ".view-failed [role=alert]")).toBe(
      viewLoadFailedSentence("Greeting", "Importing a module script failed."),
    );
    expect(text(container, ".view-failed [role=alert]")).toBe(
      "The Greeting view could not be loaded: Importing a module script failed.",
    );
    expect(text(container, "#greeting")).toBeNull();

    await click(button(container, "Try again"));
    expect(text(container, "#greeting")).toBe("Hello Ada");
    expect(text(container, ".view-failed")).toBeNull();
    expect(load).toHaveBeenCalledTimes(2);
  });
});

describe("the main window's areas", () => {
  it("opens an area whose code loads on first use, and shows it again at once", async () => {
    bridgeAnswering({
      bootstrap_workspace: () => new Promise(() => {}),
      read_account_sign_in_hint: async () => null,
    });
    const container = await render(<App search="" />);
    await click(button(container, "Machines"));
    expect(text(container, "#area-title")).toBe("Machines");
    expect(container.querySelector(".view-loading, .view-failed")).toBeNull();
    const shown = container.querySelector(".frame-main")!.innerHTML;

    await click(button(container, "Workspace"));
    await act(async () => button(container, "Machines").click());
    expect(container.querySelector(".view-loading")).toBeNull();
    expect(container.querySelector(".frame-main")!.innerHTML).toBe(shown);
    await settle();
  });
});
