#include "ruvek/commands/commands.h"

namespace talix::ruvek::commands {

using dispatcher::app;
using dispatcher::arg;
using dispatcher::command;
using dispatcher::on_blocking_pool;
using dispatcher::on_lane;
using dispatcher::optional_arg;
namespace lanes = dispatcher::lanes;
using dispatcher::state;

dispatcher::CommandTable command_table() {
    // Every Ruvek command opens the account's store, whose opening reads the
    // keyring and verifies sealed values, so none runs on the main thread.
    // Writes and run starts keep their order in the Ruvek lane (a run goes on
    // on its own thread, so each is quick); MCP server saves, refreshes
    // (which start the server and wait on it) and removals keep theirs in
    // the MCP lane. Reads and the cancel rely on the store's transactions
    // and the account fence and run on the blocking pool, never behind a
    // slow command.
    return {
        command<&cancel_ruvek_run>("cancel_ruvek_run", on_blocking_pool, state<RuvekCommandState>("state"),
                                   arg<std::string>("runId")),
        command<&execute_ruvek_turn>("execute_ruvek_turn", on_lane(lanes::RUVEK), state<RuvekCommandState>("state"),
                                     app(), arg<types::RuvekTurnInput>("input")),
        command<&edit_ruvek_message>("edit_ruvek_message", on_lane(lanes::RUVEK), state<RuvekCommandState>("state"),
                                     app(), arg<types::RuvekEditMessageInput>("input")),
        command<&regenerate_ruvek_answer>("regenerate_ruvek_answer", on_lane(lanes::RUVEK),
                                          state<RuvekCommandState>("state"), app(),
                                          arg<types::RuvekRegenerateAnswerInput>("input")),
        command<&continue_ruvek_answer>("continue_ruvek_answer", on_lane(lanes::RUVEK),
                                        state<RuvekCommandState>("state"), app(),
                                        arg<types::RuvekContinueAnswerInput>("input")),
        command<&show_ruvek_message_version>("show_ruvek_message_version", on_lane(lanes::RUVEK),
                                             state<RuvekCommandState>("state"), app(),
                                             arg<types::RuvekShowVersionInput>("input")),
        command<&retry_ruvek_run>("retry_ruvek_run", on_lane(lanes::RUVEK), state<RuvekCommandState>("state"), app(),
                                  arg<std::string>("runId")),
        command<&resolve_ruvek_tool_approval>("resolve_ruvek_tool_approval", on_lane(lanes::RUVEK),
                                              state<RuvekCommandState>("state"), app(),
                                              arg<types::RuvekToolApprovalDecisionInput>("input")),
        command<&read_ruvek_memory>("read_ruvek_memory", on_blocking_pool, state<RuvekCommandState>("state"),
                                    arg<tools::CanonicalMemoryReadInput>("input")),
        command<&read_ruvek_conversation>("read_ruvek_conversation", on_blocking_pool,
                                          state<RuvekCommandState>("state"), arg<std::string>("conversationId"),
                                          optional_arg<std::int64_t>("turns"), optional_arg<std::string>("before")),
        command<&inspect_ruvek_attachment>("inspect_ruvek_attachment", on_blocking_pool,
                                            state<RuvekCommandState>("state"),
                                            arg<types::RuvekAttachmentSource>("input")),
        // Memory only: a chip removed stops its read at once.
        command<&cancel_ruvek_attachment_read>("cancel_ruvek_attachment_read", arg<std::string>("readId")),
        command<&read_ruvek_attachment>("read_ruvek_attachment", on_blocking_pool, state<RuvekCommandState>("state"),
                                        arg<std::string>("attachmentId"), optional_arg<std::int64_t>("maxSide")),
        command<&create_ruvek_conversation>("create_ruvek_conversation", on_lane(lanes::RUVEK),
                                            state<RuvekCommandState>("state"), app(),
                                            arg<types::RuvekCreateConversationInput>("input")),
        command<&rename_ruvek_conversation>("rename_ruvek_conversation", on_lane(lanes::RUVEK),
                                            state<RuvekCommandState>("state"), app(),
                                            arg<types::RuvekRenameConversationInput>("input")),
        command<&remember_ruvek_open_conversation>("remember_ruvek_open_conversation", on_lane(lanes::RUVEK),
                                                   state<RuvekCommandState>("state"),
                                                   arg<std::string>("conversationId")),
        command<&read_ruvek_draft>("read_ruvek_draft", on_blocking_pool, state<RuvekCommandState>("state"),
                                   optional_arg<std::string>("conversationId")),
        command<&save_ruvek_draft>("save_ruvek_draft", on_lane(lanes::RUVEK), state<RuvekCommandState>("state"),
                                   arg<types::RuvekDraftInput>("input")),
        // Waits a moment for the conversation's stopped runs, which only
        // holds the Ruvek lane.
        command<&delete_ruvek_conversation>("delete_ruvek_conversation", on_lane(lanes::RUVEK),
                                            state<RuvekCommandState>("state"), app(),
                                            arg<types::RuvekDeleteConversationInput>("input")),
        // A long conversation's file takes a while: its own lane, so the
        // Ruvek lane's quick writes never wait behind it.
        command<&export_ruvek_conversation>("export_ruvek_conversation", on_lane(lanes::RUVEK_FILES),
                                            state<RuvekCommandState>("state"), app(),
                                            arg<types::RuvekExportConversationInput>("input")),
        command<&import_ruvek_conversation>("import_ruvek_conversation", on_lane(lanes::RUVEK_FILES),
                                            state<RuvekCommandState>("state"), app(),
                                            arg<types::RuvekImportConversationInput>("input")),
        // Memory only: Stop is a flag the import looks at between its
        // steps, never a command behind it in its lane.
        command<&cancel_ruvek_conversation_import>("cancel_ruvek_conversation_import", arg<std::string>("importId")),
        command<&search_ruvek_conversations>("search_ruvek_conversations", on_blocking_pool,
                                             state<RuvekCommandState>("state"),
                                             arg<types::RuvekSearchConversationsInput>("input")),
        command<&read_ruvek_runtime_snapshot>("read_ruvek_runtime_snapshot", on_blocking_pool,
                                              state<RuvekCommandState>("state")),
        command<&update_ruvek_identity>("update_ruvek_identity", on_lane(lanes::RUVEK),
                                        state<RuvekCommandState>("state"),
                                        arg<store::RuvekIdentityUpdate>("input")),
        command<&update_ruvek_runtime_settings>("update_ruvek_runtime_settings", on_lane(lanes::RUVEK),
                                                state<RuvekCommandState>("state"),
                                                arg<json::Value>("input")),
        command<&set_ruvek_conversation_knowledge>("set_ruvek_conversation_knowledge", on_lane(lanes::RUVEK),
                                                   state<RuvekCommandState>("state"),
                                                   state<knowledge::FolderCatalog>("folders"),
                                                   arg<types::RuvekConversationKnowledgeInput>("input")),
        command<&set_ruvek_tool_permission>("set_ruvek_tool_permission", on_lane(lanes::RUVEK),
                                            state<RuvekCommandState>("state"),
                                            arg<types::RuvekToolPermissionUpdate>("input")),
        command<&save_ruvek_skill>("save_ruvek_skill", on_lane(lanes::RUVEK), state<RuvekCommandState>("state"),
                                   arg<types::RuvekSkillInput>("input")),
        command<&delete_ruvek_skill>("delete_ruvek_skill", on_lane(lanes::RUVEK), state<RuvekCommandState>("state"),
                                     arg<std::string>("skillId")),
        command<&export_ruvek_skills>("export_ruvek_skills", on_blocking_pool, state<RuvekCommandState>("state")),
        command<&import_ruvek_skills>("import_ruvek_skills", on_lane(lanes::RUVEK), state<RuvekCommandState>("state"),
                                      arg<std::string>("payload")),
        command<&list_ruvek_models>("list_ruvek_models", on_blocking_pool, state<RuvekCommandState>("state")),
        command<&save_ruvek_mcp_server>("save_ruvek_mcp_server", on_lane(lanes::RUVEK_MCP),
                                        state<RuvekCommandState>("state"),
                                        arg<types::RuvekMcpServerInput>("input")),
        command<&refresh_ruvek_mcp_server>("refresh_ruvek_mcp_server", on_lane(lanes::RUVEK_MCP),
                                           state<RuvekCommandState>("state"), arg<std::string>("serverId")),
        command<&delete_ruvek_mcp_server>("delete_ruvek_mcp_server", on_lane(lanes::RUVEK_MCP),
                                          state<RuvekCommandState>("state"), arg<std::string>("serverId")),
        command<&set_core_runtime_provider>("set_core_runtime_provider", app(),
                                            arg<runtime_provider::SetCoreRuntimeProviderInput>("input")),
        command<&core_runtime_provider_catalog>("core_runtime_provider_catalog"),
    };
}

}  // namespace talix::ruvek::commands
