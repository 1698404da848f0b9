// @vitest-environment jsdom
import { afterEach, describe, expect, it } from "vitest";
import type { Machine } from "../bridge/commands";
import { bridgeAnswering, button, callsOf, choose, click, element, renderArea, text, texts, type, unmount } from "../testing/dom";
import { MACHINE_BUILD, workspaceDocument } from "../testing/workspace";

const KEYRING_REFUSED = 'Unable to save machine password in OS credential store: <locked> "login" keyring\nsecond line';
const PASSWORD = " s3cret-sudo ";

const NAS: Machine = {
  id: "machine-0a",
  name: "NAS",
  role: "storage",
  os: "linux",
  kind: "local",
  sshHost: null,
  sudoAccess: false,
  tags: ["home", "backup"],
  status: "local",
  updatedAt: "2026-02-02T00:00:00Z",
};

function field(container: HTMLElement, id: string) {
  return element<HTMLInputElement>(container, `#${id}`);
}

// No field of the page holds the password, and no text shows the keyring locator.
function expectNoSecret(container: HTMLElement, label: string) {
  const values = [...container.querySelectorAll<HTMLInputElement>("input, textarea")].map((i) => i.value);
  expect(values, label).not.toContain(PASSWORD);
  expect(container.textContent, label).not.toContain(MACHINE_BUILD.sudoCredentialId);
  expect(field(container, "machine-password").type, label).toBe("password");
}

afterEach(unmount);

describe("machines", () => {
  it("sends a typed password once, clears it, and never fills it from the record", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      save_machine: async () => workspaceDocument({ machines: [{ ...MACHINE_BUILD, tags: ["ci"] }] }),
    });
    const container = await renderArea("Machines");
    expect(text(container, ".machine-sudo")).toBe("Stored in the OS keyring");

    await click(button(container, "Edit Build Box"));
    expect(field(container, "machine-name").value).toBe("Build Box");
    expect(field(container, "machine-ssh-host").value).toBe("build-host");
    expect(field(container, "machine-password").value).toBe("");
    expect(text(container, "#machine-password-hint")).toContain("A sudo password is stored in the OS keyring.");
    expectNoSecret(container, "editing");

    await type(field(container, "machine-password"), PASSWORD);
    await type(field(container, "machine-tags"), "ci, ,");
    await click(element(container, "#machine-save"));
    expect(callsOf(invoke, "save_machine")).toEqual([
      {
        input: {
          id: "machine-build",
          name: "Build Box",
          role: "builder",
          os: "ubuntu",
          connectionMode: "ssh",
          sshHost: "build-host",
          accessPassword: PASSWORD,
          tags: ["ci"],
        },
      },
    ]);
    expect(text(container, "#machine-saved")).toBe("Machine saved.");
    expect(field(container, "machine-password").value).toBe("");
    expectNoSecret(container, "after the save");
  });

  it("shows the core's refusal verbatim, clears the password and keeps the rest", async () => {
    const invoke = bridgeAnswering({
      bootstrap_workspace: async () => workspaceDocument(),
      save_machine: () => Promise.reject(KEYRING_REFUSED),
    });
    const container = await renderArea("Machines");
    await type(field(container, "machine-name"), "NAS");
    await type(field(container, "machine-role"), "storage");
    await type(field(container, "machine-os"), "linux");
    await choose(element<HTMLSelectElement>(container, "#machine-connection"), "local");
    expect(field(container, "machine-ssh-host").disabled).toBe(true);
    await type(field(container, "machine-tags"), "home, backup");
    await type(field(container, "machine-password"), PASSWORD);
    await click(element(container, "#machine-save"));

    expect(text(container, "#machine-error[role=alert]")).toBe(KEYRING_REFUSED);
    expect(container.querySelector("#machine-error locked")).toBeNull();
    expect(field(container, "machine-password").value).toBe("");
    expect(field(container, "machine-name").value).toBe("NAS");
    expect(texts(container, ".machine-list .machine-name")).toEqual(["Build Box"]);
    expectNoSecret(container, "after the refusal");

    // Saved again without a password: none is sent, and the answer replaces the list.
    invoke.mockImplementation(async (name: string) =>
      name === "save_machine" ? workspaceDocument({ machines: [MACHINE_BUILD, NAS] }) : null,
    );
    await click(element(container, "#machine-save"));
    expect(callsOf(invoke, "save_machine")[1]).toEqual({
      input: { name: "NAS", role: "storage", os: "linux", connectionMode: "local", tags: ["home", "backup"] },
    });
    expect(container.querySelector("#machine-error")).toBeNull();
    expect(texts(container, ".machine-list .machine-name")).toEqual(["Build Box", "NAS"]);
  });
});

describe("an empty record", () => {
  it.each([
    ["Machines", "#machine-save", "#machine-needs", "save_machine", "A machine needs a name."],
    ["Agents", "#agent-save", "#agent-needs", "save_agent", "An agent needs a name."],
  ])("is not saved from %s: the form says what it needs", async (area, save, needs, command, sentence) => {
    const invoke = bridgeAnswering({ bootstrap_workspace: async () => workspaceDocument() });
    const container = await renderArea(area);
    await click(element(container, save));
    expect(text(container, needs)).toBe(sentence);
    expect(callsOf(invoke, command)).toEqual([]);
  });
});
