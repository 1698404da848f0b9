// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it } from "vitest";
import { bridgeAnswering, button, callsOf, click, emitEvent, render, text, texts, unmount } from "../testing/dom";
import { RuntimeUsagePanel } from "./RuntimeUsagePanel";
import { CHANNEL_UNREACHABLE_PLAIN, CHECK_FAILED_PLAIN, isNewer, UpdatesPanel } from "./UpdatesPanel";

afterEach(unmount);

const DOWNLOAD = {
  downloadId: "0f8fad5b-d9cb-469f-a165-70867728950e",
  kind: "deb",
  version: "0.3.0",
  fileName: "TALIX-OS-0.3.0-amd64.deb",
  size: 10,
  sha256: "a".repeat(64),
};

describe("updates panel", () => {
  it("checks, downloads the verified file, installs with the prompt sentence and offers the restart", async () => {
    const invoke = bridgeAnswering({
      check_update_manifest: async () => ({ version: "0.3.0", platform: "linux-x86_64" }),
      download_linux_update_package: async () => DOWNLOAD,
      read_linux_update_progress: async () => ({ phase: "ready", received: 10, total: 10, download: DOWNLOAD, message: null }),
      install_linux_update_package: async () => ({
        version: "0.3.0",
        restartRequired: true,
        message: "Update installed. Restart TALIX when your current work is saved.",
      }),
    });
    const container = await render(<UpdatesPanel />);
    await click(button(container, "Check"));
    expect(text(container, "#updates-published")).toBe("0.3.0");
    expect(callsOf(invoke, "check_update_manifest")[0]!["url"]).toBe(
      "https://www.corvantis.com/talix-os-downloads/linux/latest.json",
    );
    await click(button(container, "Download"));
    expect(callsOf(invoke, "download_linux_update_package")).toEqual([{ kind: "deb", expectedVersion: "0.3.0" }]);
    expect(text(container, "#updates-file-name")).toBe("TALIX-OS-0.3.0-amd64.deb");
    await click(button(container, "Install"));
    expect(callsOf(invoke, "install_linux_update_package")).toEqual([{ downloadId: DOWNLOAD.downloadId }]);
    expect(text(container, "#updates-installed")).toBe("Update installed. Restart TALIX when your current work is saved.");
    expect(button(container, "Restart")).toBeTruthy();
  });

  it("shows the core's refusals as sent and offers sign-in for the sign-in sentence", async () => {
    const rows: Array<[string, boolean]> = [
      ["The published release changed. Check again before downloading.", false],
      ["Sign in to your Corvantis account to download this update.", true],
    ];
    for (const [sentence, signIn] of rows) {
      bridgeAnswering({
        check_update_manifest: async () => ({ version: "0.3.0" }),
        download_linux_update_package: async () => Promise.reject(sentence),
        read_linux_update_progress: async () => ({ phase: "error", received: 0, total: 0, download: null, message: sentence }),
      });
      const container = await render(<UpdatesPanel />);
      await click(button(container, "Check"));
      await click(button(container, "Download"));
      expect(text(container, "#updates-error"), sentence).toBe(sentence);
      expect(container.querySelector("#updates-sign-in") !== null, sentence).toBe(signIn);
      unmount();
    }
  });

  // Regression: an offline check pasted curl's progress meter as the
  // message and offered no next step.
  it("says in one plain sentence why a check failed, with Try again and the core's sentence under Details", async () => {
    const unreachable =
      "Unable to reach update manifest. https://www.corvantis.com/talix-os-downloads/linux/latest.json: HTTP: " +
      "Unable to reach update manifest: Could not resolve host: www.corvantis.com; curl: curl: (6) Could not resolve host";
    const rows: Array<[string, string]> = [
      [unreachable, CHANNEL_UNREACHABLE_PLAIN],
      ["Update manifest from https://www.corvantis.com/x was not valid JSON: bad", CHECK_FAILED_PLAIN],
    ];
    for (const [sentence, plain] of rows) {
      let answer: (value: unknown) => void = () => {};
      let calls = 0;
      bridgeAnswering({
        read_linux_update_progress: async () => ({ phase: "idle", received: 0, total: 0, download: null, message: null }),
        check_update_manifest: () => {
          calls += 1;
          return calls === 1 ? Promise.reject(sentence) : new Promise((resolve) => (answer = resolve));
        },
      });
      const container = await render(<UpdatesPanel />);
      await click(button(container, "Check"));
      expect(text(container, ".updates-check-plain"), sentence).toBe(plain);
      expect(text(container, "#updates-check-error .error-original"), sentence).toBe(sentence);
      expect(container.querySelector("#updates-check-error details")?.hasAttribute("open"), sentence).toBe(false);
      // Try again checks again and shows that it is at work until the answer comes.
      await click(button(container, "Try again"));
      expect(container.querySelector("#updates-check-progress"), sentence).not.toBeNull();
      expect(text(container, "#updates-busy"), sentence).toContain("Checking the release channel");
      expect(container.querySelector("#updates-check-error"), sentence).toBeNull();
      await act(async () => answer({ version: "0.2.50" }));
      expect(text(container, "#updates-published"), sentence).toBe("0.2.50");
      expect(container.querySelector("#updates-check-progress"), sentence).toBeNull();
      unmount();
    }
  });

  it("checks the manifest of the channel the core names", async () => {
    const manifestUrl = "https://127.0.0.1:8443/talix-os-downloads/linux/latest.json";
    const invoke = bridgeAnswering({
      read_linux_update_progress: async () => ({ phase: "idle", received: 0, total: 0, download: null, message: null, manifestUrl }),
      check_update_manifest: async () => ({ version: "0.2.50" }),
    });
    const container = await render(<UpdatesPanel />);
    await click(button(container, "Check"));
    expect(callsOf(invoke, "check_update_manifest")).toEqual([{ url: manifestUrl }]);
  });

  it("offers no download when the published release is not newer", async () => {
    bridgeAnswering({ check_update_manifest: async () => ({ version: "0.2.50" }) });
    const container = await render(<UpdatesPanel />);
    await click(button(container, "Check"));
    expect(container.querySelector("#updates-download-deb")).toBeNull();
    expect(isNewer("0.2.51", "0.2.50")).toBe(true);
    expect(isNewer("0.2.50.1", "0.2.50")).toBe(false);
    expect(isNewer("v1.0.0", "0.2.50")).toBe(false);
  });
});

function runtime(availability: string, reason: string | null, windows: unknown[] = []) {
  return { windows, tightest_remaining_percent: null, availability, freshness: windows.length ? "fresh" : "unknown", reason };
}

describe("runtime usage panel", () => {
  it("shows a card per tool and takes each report the core sends", async () => {
    bridgeAnswering({
      runtime_usage: async () => ({
        observed_at: 1,
        runtimes: {
          Claude: runtime("unknown", "no_observation"),
          Codex: runtime("available", null, [{ label: "5h", used_percent: 12.5, freshness: "fresh" }, 7]),
          Grok: runtime("unknown", "no_observation"),
          Cursor: runtime("unknown", "cursor_usage_unavailable"),
        },
      }),
    });
    const container = await render(<RuntimeUsagePanel />);
    expect(texts(container, ".runtime-usage-card h3")).toEqual(["Claude", "Codex", "Grok", "Cursor"]);
    // The collector's words are said for a reader (they were shown as codes).
    expect(text(container, "#runtime-usage-codex .runtime-usage-availability")).toBe("Available");
    expect(texts(container, "#runtime-usage-codex .runtime-usage-label")).toEqual(["5h"]);
    expect(text(container, "#runtime-usage-cursor .runtime-usage-reason")).toBe("Cursor does not report its usage on this computer.");
    await emitEvent("runtime-usage://updated", {
      observed_at: 2,
      runtimes: {
        Claude: runtime("exhausted", null, [{ label: "7d", used_percent: 100, freshness: "fresh" }]),
        Codex: runtime("unknown", "stale_observation"),
        Grok: runtime("unknown", "no_observation"),
        Cursor: runtime("unknown", "cursor_usage_unavailable"),
      },
    });
    expect(text(container, "#runtime-usage-claude .runtime-usage-availability")).toBe("Used up");
    expect(text(container, "#runtime-usage-grok .runtime-usage-reason")).toBe("No usage has been seen for this tool yet.");
    expect(text(container, "#runtime-usage-claude .runtime-usage-windows li")).toBe("7d: 100% used (up to date)");
  });

  it("shows the core's sentence when the collector fails", async () => {
    bridgeAnswering({ runtime_usage: async () => Promise.reject("Runtime usage collector failed.") });
    const container = await render(<RuntimeUsagePanel />);
    expect(text(container, "#runtime-usage-error")).toBe("Runtime usage collector failed.");
  });
});
