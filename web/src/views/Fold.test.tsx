// @vitest-environment jsdom
import { useState } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { click, element, render, settle, text, type, unmount } from "../testing/dom";
import { Fold, forgetFolds, openFoldAround } from "./Fold";

afterEach(() => {
  unmount();
  forgetFolds();
});

function Note() {
  const [value, setValue] = useState("");
  return <textarea id="note" value={value} onChange={(event) => setValue(event.target.value)} />;
}

function fold(): HTMLDetailsElement {
  return element<HTMLDetailsElement>(document, "#notes-fold");
}

async function toggle() {
  await click(element<HTMLElement>(document, "#notes-fold > summary"));
  await settle();
}

describe("fold", () => {
  it("starts folded to its heading and line, opens on a click and keeps what was typed while folded", async () => {
    const container = await render(
      <Fold id="notes-fold" title="Notes" titleId="notes-title" summary="2 notes">
        <Note />
      </Fold>,
    );
    expect(fold().open).toBe(false);
    expect(text(container, "#notes-title")).toBe("Notes");
    expect(text(container, ".fold-summary")).toBe("2 notes");
    await toggle();
    expect(fold().open).toBe(true);
    await type(element<HTMLTextAreaElement>(container, "#note"), "half a thought");
    await toggle();
    expect(fold().open).toBe(false);
    await toggle();
    expect(element<HTMLTextAreaElement>(container, "#note").value).toBe("half a thought");
  });

  it("stays open when the area is shown again, and opens around an element that is asked for", async () => {
    const view = (
      <Fold id="notes-fold" title="Notes" summary="">
        <p id="inside">inside</p>
      </Fold>
    );
    await render(view);
    await toggle();
    unmount();
    await render(view);
    expect(fold().open).toBe(true);

    forgetFolds();
    unmount();
    await render(view);
    expect(fold().open).toBe(false);
    openFoldAround(element(document, "#inside"));
    await settle();
    expect(fold().open).toBe(true);
    // Opened from outside, it is remembered as a click would be.
    unmount();
    await render(view);
    expect(fold().open).toBe(true);
  });
});
