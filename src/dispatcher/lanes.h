// The dispatcher's lanes, one per resource whose commands must keep their
// order (the rule that puts a command in a lane, on the blocking pool or on
// the main thread is in command.h). A workspace has one vault, one signed-in
// account and one provider setup at a time, so each lane is named once here
// and not per record. Constant data; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace talix::dispatcher {

// A lane's name: lower-case letters, digits and dashes, at most this long.
inline constexpr std::size_t MAX_LANE_NAME_LENGTH = 32;

}  // namespace talix::dispatcher

namespace talix::dispatcher::lanes {

// The memory vault: its configuration, index sync, note saves and the
// agents' manifest and access written into it.
inline constexpr std::string_view VAULT = "vault";
// The API-key vault and its node agent keys: entry creation, update,
// deletion and its clean-up retry, default selection, the legacy claim,
// owner lock and unlock, and node key mint, revoke and regenerate, each
// around its keyring call, in the order asked.
inline constexpr std::string_view API_VAULT = "api-vault";
// The account transitions: sign-in, sign-out and reconnect. Each also takes
// the account transition lock; the lane keeps a sign-out sent after a
// sign-in from overtaking it.
inline constexpr std::string_view ACCOUNT = "account";
// One knowledge import at a time, in the order asked.
inline constexpr std::string_view KNOWLEDGE_IMPORT = "knowledge-import";
// The account's index of the folders given as knowledge: its indexing
// passes, one folder after another. Searches of the index do not queue
// here: they read beside a pass (SQLite's WAL), on the blocking pool.
inline constexpr std::string_view KNOWLEDGE = "knowledge";
// Imports of outside agents' memories into the workspace.
inline constexpr std::string_view RUNTIME_IMPORT = "runtime-import";
// Memory node backups: an export and an import of the same file in order.
inline constexpr std::string_view MEMORY_BACKUP = "memory-backup";
// The cognition queue: an enqueue before the run that should take it.
inline constexpr std::string_view COGNITION = "cognition";
// The identity documents and profile facts written to the vault's files.
inline constexpr std::string_view IDENTITY = "identity";
// Brain files written out for memory records.
inline constexpr std::string_view BRAIN_FILES = "brain-files";
// The provider setup and its sign-in attempts (API key, OAuth, device code):
// a save and a verification in the order asked. A disconnect and a saved
// server's removal run beside it on the blocking pool, fenced by the
// setup's revision, and stop the live checks in flight here first.
inline constexpr std::string_view PROVIDER_SETUP = "provider-setup";
// The assistant's settings, skills and run starts; each command here is
// quick (a run goes on on its own thread), so reads stay off it anyway.
inline constexpr std::string_view RUVEK = "ruvek";
// The assistant's MCP servers: saves, refreshes (which start the server and
// wait on it) and removals in order.
inline constexpr std::string_view RUVEK_MCP = "ruvek-mcp";
// Conversation exports and imports: the files written and read, in the
// order asked, never behind the assistant's quick writes nor ahead of them.
inline constexpr std::string_view RUVEK_FILES = "ruvek-files";
// The built-in local model: its download, removal, loading and use. A load
// on this lane and a run's load (on the run's own thread) also take their
// turns in one process-wide model order (ruvek/local_engine/model_use.h).
inline constexpr std::string_view LOCAL_MODEL = "local-model";
// The voice reflex service: its key and configuration, and the calls that
// use them and append to its call log.
inline constexpr std::string_view REFLEX = "reflex";
// Signing continuity events with this installation's identity, which the
// first signing creates.
inline constexpr std::string_view CONTINUITY_SIGNING = "continuity-signing";
// An agent's soul and files, here or on another machine.
inline constexpr std::string_view AGENT_FILES = "agent-files";
// Machine records and the keyring entries of their sudo passwords.
inline constexpr std::string_view MACHINES = "machines";
// Velmarr's turn submissions (send, submit, steer), in the order asked.
inline constexpr std::string_view VELMARR = "velmarr";
// Velmarr's staged attachments: pasted data written chunk by chunk (up to
// 4 MiB each, flushed) into the attachment staging folder, in the order the
// chunks of an upload are sent.
inline constexpr std::string_view VELMARR_ATTACHMENTS = "velmarr-attachments";
// The signed-in account's artifact store as the phone link changes it: a
// write and a later tombstone of the same record, each with its queued
// event, in the order asked.
inline constexpr std::string_view ARTIFACTS = "artifacts";
// The desktop companion's settings: a change of close to tray, launch at
// login and notifications, which may start the continuity listener, in the
// order asked.
inline constexpr std::string_view COMPANION = "companion";

// Voice settings and local speech-model changes, in the order asked.
inline constexpr std::string_view VOICE_SETTINGS = "voice-settings";
// Wake-word listening: a session's start and frames, in recording order.
inline constexpr std::string_view VOICE_LISTEN = "voice-listen";

// The second brain's runs by hand: an audit of the whole vault or a review
// that asks a provider, in the order asked.
inline constexpr std::string_view SECOND_BRAIN = "second-brain";

// The owner's seals of coding-agent sessions, each around its memory
// marking, in the order asked.
inline constexpr std::string_view SESSION_SEALS = "session-seals";
// The transcript source roots: an attach (which searches the folder and
// may rewrite Claude Code's settings) and a detach in the order asked.
inline constexpr std::string_view SESSION_SOURCES = "session-sources";

// The scheduler's schedule changes, manual runs and retries, each a short
// database transaction with its keyring seal, in the order asked.
inline constexpr std::string_view SCHEDULER = "scheduler";
// The local user profiles: adds and switches of the profile registry and
// the profile folders, in the order asked.
inline constexpr std::string_view PROFILES = "profiles";
// Remove user: its keyring half may wait for the desktop's unlock prompt,
// which nothing on the profiles lane (a switch, an added user) waits behind.
inline constexpr std::string_view PROFILE_REMOVAL = "profile-removal";
// Start fresh and Wipe everything: each copies the whole workspace database
// before it clears or schedules anything, one at a time in the order asked.
inline constexpr std::string_view WORKSPACE_RESET = "workspace-reset";
// The owner's decisions on sensitivity approval requests, one at a time:
// each checks its target, applies the change and records the outcome.
inline constexpr std::string_view SENSITIVITY_APPROVALS = "sensitivity-approvals";

}  // namespace talix::dispatcher::lanes
