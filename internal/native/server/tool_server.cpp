// Assembly of both kinds of tool server, and the four local tools every
// server carries.
#include "native/server/tool_server.h"

#include "native/server/tool_views.h"

#include "native/archive/archive_settings.h"
#include "native/history/history_read.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"
#include "native/store/native_record.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kFullInstructions =
    "Nimbra supplies local experience, shared information and collaboration for the user's current work. Use the "
    "nimbra Skill for task-specific guidance. Reuse the selected identity, connection and work. Check unknown writes "
    "through the original operation. Models run in the user's host. Present business results and necessary "
    "choices.";

constexpr std::string_view kLocalInstructions =
    "Nimbra local tools manage identity and private records. Use the nimbra Skill for setup and task-specific "
    "guidance. Reuse the selected identity and records. Local reads do not connect, upload or invoke a model; "
    "changes use the tool's actual choice mechanism. Present business results and necessary choices.";

constexpr std::string_view kNimbraIdDescription =
    "Optional Nimbra identity ID; omit to use the current selection. When supplied, use the exact returned Nimbra "
    "ID, not an account ID, UID or work ID.";

Value text() { return Value(protocol::Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 512}}); }

Value nimbraId() {
    Value v = text();
    v.object().insert_or_assign("description", Value(std::string(kNimbraIdDescription)));
    return v;
}

Value integer(int64_t minimum, std::optional<int64_t> maximum, Value def) {
    protocol::Object o{{"type", "integer"}, {"minimum", minimum}};
    if (maximum) o.insert_or_assign("maximum", *maximum);
    if (!def.isNull()) o.insert_or_assign("default", def);
    return Value(std::move(o));
}

Value objectSchema(protocol::Object properties, protocol::Array required = {}) {
    protocol::Object o{{"type", "object"}, {"additionalProperties", false}, {"properties", std::move(properties)}};
    if (!required.empty()) o.insert_or_assign("required", Value(std::move(required)));
    return Value(std::move(o));
}

mcp::Tool localTool(std::string name, std::string description, Value schema, bool readOnly) {
    mcp::Tool tool{.name = std::move(name), .description = std::move(description), .inputSchema = std::move(schema)};
    tool.annotations = mcp::ToolAnnotations{};
    if (readOnly) tool.annotations->readOnlyHint = true;
    return tool;
}

// Decodes the arguments strictly; any failure is the tool's invalid-input code.
template <class T>
Result<T> decodeArguments(const mcp::CallToolRequest& request, std::string_view invalidCode) {
    auto decoded = protocol::Decode<T>(request.arguments.value_or("{}"));
    if (!decoded) return fail(std::string(invalidCode), 400);
    return std::move(*decoded);
}

struct WorkListInput {
    std::string nimbraId;
    std::string host;
    std::optional<int64_t> limit;
    std::string after;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkListInput::nimbraId),
        protocol::field("host", &WorkListInput::host),
        protocol::field("limit", &WorkListInput::limit),
        protocol::field("after", &WorkListInput::after),
    };
};

struct NoArguments {
    static constexpr auto jsonFields = std::tuple{};
};

Result<mcp::CallToolResult> workList(const Store& store, const mcp::CallContext& call,
                                     const mcp::CallToolRequest& request) {
    auto input = TRY(decodeArguments<WorkListInput>(request, "local_work_input_invalid"));
    if (input.limit && *input.limit == 0) return fail("local_work_input_invalid", 400);
    WorkQuery query{.nimbraId = input.nimbraId, .host = input.host, .limit = input.limit.value_or(20),
                    .after = input.after};
    return toolResult(TRY(readWithinBudget(mcp::RecognizeClient(call.session), "items", [&](int64_t limit) {
        WorkQuery page = query;
        if (limit != 0) page.limit = limit;
        return WorkList(call.context, store, std::move(page));
    })));
}

Result<mcp::CallToolResult> workGet(const Store& store, const mcp::CallContext& call,
                                    const mcp::CallToolRequest& request) {
    auto query = TRY(decodeArguments<WorkQuery>(request, "local_work_input_invalid"));
    // A paging cursor of the list, or an explicit zero limit, is no query of one session.
    auto raw = protocol::Parse(request.arguments.value_or("{}"));
    if (raw && raw->isObject()) {
        const Value* limit = raw->find("limit");
        if (raw->find("after") || (limit && limit->isNumber() && limit->number().text == "0"))
            return fail("local_work_input_invalid", 400);
    }
    return toolResult(TRY(readWithinBudget(mcp::RecognizeClient(call.session), "observations", [&](int64_t limit) -> Result<Value> {
        WorkQuery page = query;
        if (limit != 0) page.limit = limit;
        Value read = TRY(WorkGet(call.context, store, std::move(page)));
        // The page's cursor goes back as afterSequence, not as after: the
        // answer says so where a model reads it.
        const Value* next = read.find("nextAfter");
        if (next != nullptr && next->isNumber() && read.isOrdered())
            read.ordered().set("continueWith", Value(protocol::Object{{"afterSequence", *next}}));
        return read;
    })));
}

Result<mcp::CallToolResult> archiveSettings(const Store& store, const mcp::CallContext& call,
                                            const mcp::CallToolRequest& request) {
    TRY(decodeArguments<NoArguments>(request, "local_archive_input_invalid"));
    return toolResult(TRY(ArchiveSettings(call.context, store)));
}

Result<mcp::CallToolResult> archiveConfigure(std::shared_ptr<toolRuntime> tools, mcp::CallContext& call,
                                             const mcp::CallToolRequest& request) {
    auto input = TRY(decodeArguments<ArchiveInput>(request, "local_archive_input_invalid"));
    TRY(ValidateArchive(input));
    std::string owner = TRY(Owner(call.context, tools->store));
    if (owner.empty()) return fail("local_identity_required", 409);
    if (input.nimbraId && !input.nimbraId->empty() && *input.nimbraId != owner)
        return fail("local_identity_mismatch", 409);
    input.nimbraId = owner;
    std::string message = TRY(archiveChoiceMessage(call.context, tools->store, input));
    Value shown = TRY(protocol::ToValue(input));
    Store store = tools->store;
    return tools->reviewOn(call, request, shown, message,
                           [store, input](const Context& ctx, ChoiceScope& scope) mutable -> Result<Value> {
                               input.nimbraId = scope.Owner;
                               return configureArchive(ctx, store, scope, input);
                           });
}

// Runs a handler and turns its failure into a tool error result.
template <class F>
mcp::ToolHandler answering(F f) {
    return [f = std::move(f)](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
        return toolAnswer(f(call, request));
    };
}

}  // namespace

void registerLocalTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools) {
    const Store& store = tools->store;
    addNativeTool(server,
                  localTool("nimbra_local_work_list",
                            "Read current identity's actual local work history without creating an identity, "
                            "connecting or running a model.",
                            objectSchema({{"nimbraId", nimbraId()},
                                          {"host", text()},
                                          {"limit", integer(1, 100, Value(20))},
                                          {"after", Value(protocol::Object{{"type", "string"},
                                                                           {"pattern", "^[0-9]+$"}})}}),
                            true),
                  "local_work_input_invalid",
                  answering([store](mcp::CallContext& c, mcp::CallToolRequest& r) { return workList(store, c, r); }),
                  ResultSize::Paged);
    addNativeTool(server,
                  localTool("nimbra_local_work_get",
                            "Read retained observations and own-model summaries for the selected work. When a page "
                            "covers the next unsummarized observations, summaryInput gives their exact summary "
                            "position.",
                            objectSchema({{"nimbraId", nimbraId()},
                                          {"workId", text()},
                                          {"host", text()},
                                          {"sessionId", text()},
                                          {"afterSequence", integer(0, std::nullopt, Value(0))},
                                          {"limit", integer(1, 200, Value(100))}}),
                            true),
                  "local_work_input_invalid",
                  answering([store](mcp::CallContext& c, mcp::CallToolRequest& r) { return workGet(store, c, r); }),
                  ResultSize::Paged);
    addNativeTool(server,
                  localTool("nimbra_local_archive_settings",
                            "Read current identity's explicit local original-message capture settings. No upload or "
                            "implicit selection.",
                            objectSchema({}), true),
                  "local_archive_input_invalid",
                  answering([store](mcp::CallContext& c, mcp::CallToolRequest& r) {
                      return archiveSettings(store, c, r);
                  }));
    Value session = objectSchema({{"host", text()}, {"sessionId", text()}}, {"host", "sessionId"});
    Value days(protocol::Object{{"type", Value(protocol::Array{"integer", "null"})},
                                {"minimum", 1},
                                {"maximum", 36500},
                                {"default", Value()}});
    addNativeTool(server,
                  localTool("nimbra_local_archive_configure",
                            "Choose exact existing host/session scopes for private local original capture and "
                            "optional cleanup. Requires actual person input; no upload.",
                            objectSchema({{"nimbraId", nimbraId()},
                                          {"enabled", Value(protocol::Object{{"type", "boolean"}})},
                                          {"sessions", Value(protocol::Object{{"type", "array"},
                                                                              {"maxItems", 500},
                                                                              {"items", session}})},
                                          {"autoCleanAfterDays", days}},
                                         {"enabled", "sessions"}),
                            false),
                  "local_archive_input_invalid",
                  answering([tools](mcp::CallContext& c, mcp::CallToolRequest& r) {
                      return archiveConfigure(tools, c, r);
                  }));
}

void ToolServer::Close() {
    if (closed_) return;
    closed_ = true;
    if (closeServices_) closeServices_();
    if (tools_ && tools_->browser) (void)tools_->browser->Close();
}

Result<std::unique_ptr<ToolServer>> newToolServer(Store store, std::shared_ptr<Runtime> runtime,
                                                  std::vector<InteractionArtifact> artifacts) {
    if (artifacts.size() > 1) return fail("panel_artifact_required", 400);
    std::unique_ptr<ToolServer> ts(new ToolServer());
    ts->tools_ = TRY(newToolRuntime(store, runtime ? runtime->config().website : std::string()));
    ts->server_ = std::make_unique<mcp::Server>(
        mcp::Implementation{.name = std::string(runtime ? kFullServerName : kLocalServerName),
                            .version = std::string(kBuildVersion)},
        mcp::ServerOptions{.instructions = std::string(runtime ? kFullInstructions : kLocalInstructions),
                           .sessionTools = runtime ? sessionToolView : nullptr});
    if (runtime) {
        fullServerBuild build{.server = *ts->server_,
                              .tools = ts->tools_,
                              .runtime = runtime,
                              .artifact = artifacts.empty() ? nullptr : &artifacts.front()};
        auto stop = registerFullServerFamilies(build, fullServerFamilies());
        if (!stop) {
            (void)ts->tools_->browser->Close();
            ts->closed_ = true;
            return std::unexpected(std::move(stop).error());
        }
        ts->closeServices_ = std::move(*stop);
    }
    registerHistoryMaterial(*ts->server_, store);
    registerInitializationTools(*ts->server_, ts->tools_, runtime);
    registerLocalMaterialTools(*ts->server_, ts->tools_);
    registerLocalTools(*ts->server_, ts->tools_);
    if (!runtime) registerIntegrationTools(*ts->server_, ts->tools_);
    if (runtime) registerToolViews(*ts->server_);
    return ts;
}

Result<std::unique_ptr<ToolServer>> NewRuntimeToolServer(Store store, std::shared_ptr<Runtime> runtime,
                                                         std::vector<InteractionArtifact> artifacts) {
    if (!runtime || runtime->store().directory() != store.directory() ||
        runtime->store().endpoint() != store.endpoint())
        return fail("native_runtime_invalid", 400);
    return newToolServer(std::move(store), std::move(runtime), std::move(artifacts));
}

Result<std::unique_ptr<ToolServer>> newLocalToolServer(Store store) {
    return newToolServer(std::move(store), nullptr, {});
}

}  // namespace nimbra::native
