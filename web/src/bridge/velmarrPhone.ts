// Typed helpers for the phone bridge's conversation commands: the phone's
// Velmarr conversations (live ones, then those whose phone trust ended), connecting one to a Velmarr session on this
// computer, and disconnecting it.
import { flag, listOf, optionalText, record, text } from "./shape";
import { invoke } from "./talix";

export interface PhoneConversation {
  readonly conversationId: string;
  readonly title: string;
  readonly arrivedAt: string;
  readonly deviceId: string;
  readonly deviceLabel: string;
  readonly sessionId: string | null;
  /** The phone was removed or its trusted session expired: listed for reading, it cannot go on. */
  readonly ended: boolean;
}

function conversation(value: unknown, where: string): PhoneConversation {
  const o = record(value, where);
  return {
    conversationId: text(o, "conversationId", where),
    title: text(o, "title", where),
    arrivedAt: text(o, "arrivedAt", where),
    deviceId: text(o, "deviceId", where),
    deviceLabel: text(o, "deviceLabel", where),
    sessionId: optionalText(o, "sessionId", where),
    ended: o.ended === undefined ? false : flag(o, "ended", where),
  };
}

export async function listPhoneConversations(): Promise<PhoneConversation[]> {
  return listOf(await invoke("list_ondova_velmarr_conversations"), "list_ondova_velmarr_conversations", conversation);
}

export async function connectPhoneConversation(conversationId: string, sessionId: string): Promise<void> {
  record(await invoke("bind_existing_ondova_velmarr_conversation", { conversationId, sessionId }),
    "bind_existing_ondova_velmarr_conversation");
}

export async function disconnectPhoneConversation(conversationId: string, sessionId: string): Promise<void> {
  await invoke("unbind_ondova_velmarr_conversation", { conversationId, sessionId });
}
