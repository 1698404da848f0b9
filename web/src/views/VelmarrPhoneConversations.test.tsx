// @vitest-environment jsdom
import { act } from "react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { bridgeAnswering, callsOf, click, element, render, settle, text, texts, unmount } from "../testing/dom";
import { SIGNED_IN, workspaceDocument } from "../testing/workspace";
import { NavigationProvider } from "./navigation";
import { WorkspaceProvider } from "./WorkspaceStore";
import { CONVERSATION_ENDED, PHONE_CONVERSATIONS_POLL_MS, VelmarrPhoneConversations } from "./VelmarrPhoneConversations";

afterEach(() => {
  unmount();
  vi.useRealTimers();
});

function session(id: string, title: string, archivedAt: number | null = null) {
  return {
    id, title, projectPath: `/home/me/${id}`, runtime: "claude-code", modelId: "m", status: "idle", updatedAt: 1,
    archivedAt, queuedCount: 0, workOrderCount: 0, backgroundJobCount: 0,
  };
}

function conversation(id: string, title: string, sessionId: string | null) {
  return { conversationId: id, title, arrivedAt: "2026-03-01T10:00:00Z", deviceId: "device.phone",
    deviceLabel: "Pixel of Ana", sessionId };
}

const MOVE_REFUSED =
  "This phone conversation has a queued or running turn. Let it finish or interrupt it before moving the connection.";

describe("phone conversations", () => {
  it("lists titles as text, connects and disconnects, shows refusals and reads again after each action", async () => {
    let connected: string | null = null;
    const invoke = bridgeAnswering({
      velmarr_list_sessions: async () => [session("ses-a", "Kitchen"), session("ses-b", "Garden"), session("ses-old", "Old", 5)],
      list_ondova_velmarr_conversations: async () => [
        conversation("conversation.one", "<img src=x onerror=alert(1)>", connected),
        conversation("conversation.two", "Busy", null),
      ],
      bind_existing_ondova_velmarr_conversation: async (args) => {
        if (args.conversationId === "conversation.two") throw MOVE_REFUSED;
        connected = args.sessionId as string;
        return { bindingId: "binding.velmarr.x", conversationId: args.conversationId, sessionId: args.sessionId };
      },
      unbind_ondova_velmarr_conversation: async () => {
        connected = null;
        return null;
      },
    });
    const container = await render(<VelmarrPhoneConversations />);
    expect(texts(container, ".velmarr-phone-conversation-title")).toEqual(["<img src=x onerror=alert(1)>", "Busy"]);
    expect(container.querySelector("img")).toBeNull();
    expect(texts(container, ".velmarr-phone-device")).toEqual(["Pixel of Ana", "Pixel of Ana"]);
    expect(texts(container, ".velmarr-phone-session")).toEqual(["Not connected", "Not connected"]);
    // Archived sessions are not offered.
    const picker = element<HTMLSelectElement>(container, '[data-conversation-id="conversation.one"] select');
    expect([...picker.options].map((o) => o.textContent)).toEqual(["Kitchen", "Garden"]);

    picker.value = "ses-b";
    picker.dispatchEvent(new Event("change", { bubbles: true }));
    await settle();
    await click(element(container, '[data-conversation-id="conversation.one"] .velmarr-phone-connect'));
    expect(callsOf(invoke, "bind_existing_ondova_velmarr_conversation")).toEqual([
      { conversationId: "conversation.one", sessionId: "ses-b" },
    ]);
    expect(texts(container, ".velmarr-phone-session")).toEqual(["Garden", "Not connected"]);
    expect(text(container, "#velmarr-phone-fold .fold-summary")).toBe("2 conversations, 1 not connected");

    await click(element(container, '[data-conversation-id="conversation.two"] .velmarr-phone-connect'));
    expect(text(container, '[data-conversation-id="conversation.two"] .velmarr-phone-error')).toBe(MOVE_REFUSED);

    await click(element(container, '[data-conversation-id="conversation.one"] .velmarr-phone-disconnect'));
    expect(callsOf(invoke, "unbind_ondova_velmarr_conversation")).toEqual([
      { conversationId: "conversation.one", sessionId: "ses-b" },
    ]);
    expect(texts(container, ".velmarr-phone-session")).toEqual(["Not connected", "Not connected"]);
    expect(text(container, "#velmarr-phone-fold .fold-summary")).toBe("2 conversations, 2 not connected");
    // Read once at the start and once after each of the three actions.
    expect(callsOf(invoke, "list_ondova_velmarr_conversations")).toHaveLength(4);
  });

  // Regression: a conversation whose phone trust ended answered Connect with
  // a refusal and left the list at the next read, taking the refusal with it:
  // nothing said what happened or what to do.
  it("says a conversation cannot continue once its phone's trust ended, with one action that pairs the phone again", async () => {
    let listed = [conversation("conversation.one", "Kitchen", null)];
    const go = vi.fn();
    bridgeAnswering({
      velmarr_list_sessions: async () => [session("ses-a", "Kitchen desk")],
      list_ondova_velmarr_conversations: async () => listed,
      bind_existing_ondova_velmarr_conversation: async () => {
        listed = [];
        throw CONVERSATION_ENDED;
      },
    });
    const container = await render(
      <NavigationProvider go={go}>
        <VelmarrPhoneConversations />
      </NavigationProvider>,
    );
    await click(element(container, '[data-conversation-id="conversation.one"] .velmarr-phone-connect'));
    await settle();
    expect(container.querySelector("#velmarr-phone-list")).toBeNull();
    expect(text(container, "#velmarr-phone-ended")).toContain("“Kitchen” from Pixel of Ana cannot continue");
    expect(container.querySelectorAll("#velmarr-phone-ended button")).toHaveLength(1);
    await click(element(container, "#velmarr-phone-pair-again"));
    expect(go).toHaveBeenCalledWith("phone");
  });

  // Regression: once the phone was removed its conversation left the list at
  // the next read, and "No phone conversation with Velmarr has arrived yet"
  // stood there instead; the sentence came only to a click made in time.
  it("keeps a removed phone's conversation listed, read-only, with what to do, across a reopening of the area", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let listed = [conversation("conversation.kitchen", "Kitchen", "ses-a"), conversation("conversation.porch", "Porch", null)];
    const answers = {
      bootstrap_workspace: async () => workspaceDocument({ account: SIGNED_IN }),
      velmarr_list_sessions: async () => [session("ses-a", "Kitchen desk")],
      list_ondova_velmarr_conversations: async () => listed,
    };
    const area = () => (
      <WorkspaceProvider>
        <NavigationProvider go={() => {}}>
          <VelmarrPhoneConversations />
        </NavigationProvider>
      </WorkspaceProvider>
    );
    bridgeAnswering(answers);
    let container = await render(area());
    expect(texts(container, "#velmarr-phone-list .velmarr-phone-conversation-title")).toEqual(["Kitchen", "Porch"]);

    // The phone that sent "Kitchen" is removed: the next read leaves it out.
    listed = [conversation("conversation.porch", "Porch", null)];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(PHONE_CONVERSATIONS_POLL_MS);
    });
    await settle();
    const shown = (at: HTMLElement) => {
      expect(texts(at, "#velmarr-phone-list .velmarr-phone-conversation-title")).toEqual(["Porch"]);
      const ended = element(at, '#velmarr-phone-ended [data-conversation-id="conversation.kitchen"]');
      expect(ended.textContent).toBe(
        "“Kitchen” from Pixel of Ana cannot continue: this desktop no longer trusts that phone, or its trusted session " +
          "expired. Pair the phone again to go on.",
      );
      expect(ended.querySelector("button, select")).toBeNull();
      expect(texts(at, "#velmarr-phone-ended button")).toEqual(["Pair the phone again"]);
      expect(at.querySelector("#velmarr-phone-none")).toBeNull();
    };
    shown(container);

    // Away from the area and back: the window still shows it.
    unmount();
    bridgeAnswering(answers);
    container = await render(area());
    shown(container);

    // Paired again, the phone's conversation is live once more.
    listed = [conversation("conversation.kitchen", "Kitchen", null), conversation("conversation.porch", "Porch", null)];
    await act(async () => {
      await vi.advanceTimersByTimeAsync(PHONE_CONVERSATIONS_POLL_MS);
    });
    await settle();
    expect(texts(container, "#velmarr-phone-list .velmarr-phone-conversation-title")).toEqual(["Kitchen", "Porch"]);
    expect(container.querySelector("#velmarr-phone-ended")).toBeNull();
  });

  // Regression: the ended conversation was known to the open window only, so
  // after a restart it was gone and "has arrived yet" stood in its place. The
  // core now lists it, marked ended; a fresh window shows it read-only.
  it("shows a conversation the core lists as ended read-only, in a window that never saw it live", async () => {
    const invoke = bridgeAnswering({
      velmarr_list_sessions: async () => [session("ses-a", "Kitchen desk")],
      list_ondova_velmarr_conversations: async () => [
        conversation("conversation.porch", "Porch", null),
        { ...conversation("conversation.kitchen", "Kitchen", "ses-a"), ended: true },
      ],
    });
    const container = await render(
      <NavigationProvider go={() => {}}>
        <VelmarrPhoneConversations />
      </NavigationProvider>,
    );
    expect(texts(container, "#velmarr-phone-list .velmarr-phone-conversation-title")).toEqual(["Porch"]);
    const ended = element(container, '#velmarr-phone-ended [data-conversation-id="conversation.kitchen"]');
    expect(ended.textContent).toContain("“Kitchen” from Pixel of Ana cannot continue");
    expect(ended.querySelector("button, select")).toBeNull();
    expect(texts(container, "#velmarr-phone-ended button")).toEqual(["Pair the phone again"]);
    expect(container.querySelector("#velmarr-phone-none")).toBeNull();
    expect(text(container, "#velmarr-phone-fold .fold-summary")).toBe("1 conversation, 1 not connected");
    expect(callsOf(invoke, "bind_existing_ondova_velmarr_conversation")).toHaveLength(0);
  });

  it("reads again every ten seconds and says when nothing has arrived or the list cannot be read", async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    let answer: () => Promise<unknown> = async () => [];
    const invoke = bridgeAnswering({
      velmarr_list_sessions: async () => [],
      list_ondova_velmarr_conversations: () => answer(),
    });
    const container = await render(<VelmarrPhoneConversations />);
    expect(text(container, "#velmarr-phone-none")).toBe("No phone conversation with Velmarr has arrived yet.");
    expect(text(container, "#velmarr-phone-fold .fold-summary")).toBe("None yet");
    answer = async () => {
      throw "account_authority_denied: sign in with a confirmed Corvantis account before continuity operations";
    };
    await act(async () => {
      await vi.advanceTimersByTimeAsync(PHONE_CONVERSATIONS_POLL_MS);
    });
    await settle();
    expect(callsOf(invoke, "list_ondova_velmarr_conversations")).toHaveLength(2);
    expect(container.querySelector("#velmarr-phone-read-error")).not.toBeNull();
    expect(text(container, "#velmarr-phone-fold .fold-summary")).toBe("Could not be read");
  });
});
