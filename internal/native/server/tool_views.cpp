// The full server's views of its one tool table, and the two tools by which a
// model of a start-set session reaches every other tool in one more step.
#include "native/server/tool_views.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>

#include "mcp/host_profiles.h"
#include "mcp/wire.h"
#include "native/tool/mcp.h"
#include "native/tool/result_budget.h"
#include "native/tool/tool_families.h"

namespace nimbra::native {

using protocol::Value;

namespace {

// What the tool server lists first: the connection and its status, the menu,
// the local work history, the person's work and the way back to the website.
// Every other family is one nimbra_tools_enable away.
const std::vector<std::string_view> kStartFamilies = {"native", "command", "local", "work", "open", "return",
                                                      "connection", "history"};
// For clients that take only a few tools: the connection and its status, the
// menu, the way back to the website and the history; the local work history
// and the person's work are one nimbra_tools_enable away.
const std::vector<std::string_view> kCompactStartFamilies = {"native", "command", "open", "return", "connection",
                                                             "history"};

bool discoveryTool(std::string_view name) {
    return name == kToolsEnableName || name == kToolsCallName;
}

bool inStart(std::string_view family, bool compact) {
    const auto& families = compact ? kCompactStartFamilies : kStartFamilies;
    return std::find(families.begin(), families.end(), family) != families.end();
}

// The families of the table in the order their first tool was registered,
// without the discovery tools, each with the indices of its tools a model may
// be offered.
struct Families {
    std::vector<std::string> names;
    std::vector<std::vector<std::size_t>> tools;
};

Families familiesOf(const mcp::Server& server) {
    Families out;
    const auto& tools = server.tools();
    for (std::size_t i = 0; i < tools.size(); ++i) {
        if (discoveryTool(tools[i].name) || appOnlyTool(tools[i])) continue;
        std::string family(toolFamily(tools[i].name));
        auto at = std::find(out.names.begin(), out.names.end(), family);
        if (at == out.names.end()) {
            out.names.push_back(family);
            out.tools.emplace_back();
            at = out.names.end() - 1;
        }
        out.tools[static_cast<std::size_t>(at - out.names.begin())].push_back(i);
    }
    return out;
}

// The enable tool's description: what it does and the map of every family's
// tools, so that the model can name the family of any tool it needs.
std::string enableDescription(const mcp::Server& server, const Families& families) {
    std::string text =
        "List more Nimbra tools in this session: name up to three families and their tools are added to your tool "
        "list (families enabled earlier may leave it to keep it small). The answer holds each tool's name and "
        "description, and input schemas as far as one answer holds them (those of the tools named in schemasFor "
        "first); schemasLeft names the tools whose schemas did not fit: ask again with them in schemasFor. When a "
        "tool does not appear in your tool list, call it through nimbra_tools_call with that name. Families and "
        "their tools, each named nimbra_<family>_<rest>:";
    for (std::size_t f = 0; f < families.names.size(); ++f) {
        text += f == 0 ? " " : "; ";
        text += families.names[f] + ":";
        for (std::size_t i = 0; i < families.tools[f].size(); ++i) {
            std::string_view name = server.tools()[families.tools[f][i]].name;
            std::string_view rest = name.substr(std::min(name.size(), 8 + families.names[f].size()));
            if (rest.starts_with('_')) rest.remove_prefix(1);
            text += i == 0 ? " " : ", ";
            text += rest.empty() ? std::string_view("(itself)") : rest;
        }
    }
    text += ".";
    return text;
}

// What a session lists from its start families, the discovery tools included;
// the app-only tools too for a client that shows MCP Apps, whose page can call
// only a listed tool and whose model is never offered one.
std::vector<bool> startOf(const mcp::Server& server, bool compact, bool showsApps) {
    const auto& tools = server.tools();
    std::vector<bool> listed(tools.size(), false);
    for (std::size_t i = 0; i < tools.size(); ++i)
        listed[i] = appOnlyTool(tools[i]) ? showsApps
                                          : discoveryTool(tools[i].name) || inStart(toolFamily(tools[i].name), compact);
    return listed;
}

// The tables the two tools work with, made once the server holds every tool.
struct ViewTools {
    mcp::Server* server = nullptr;
    Families families;
    std::vector<std::size_t> bytes;  // each tool's listing, encoded
    std::vector<bool> appOnly;       // each tool's appOnlyTool
};

// The bytes and the number of the listed tools a model may be offered.
std::size_t listedBytes(const ViewTools& views, const std::vector<bool>& listed) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < listed.size() && i < views.bytes.size(); ++i)
        if (listed[i] && !views.appOnly[i]) total += views.bytes[i];
    return total;
}

std::size_t listedCount(const ViewTools& views, const std::vector<bool>& listed) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < listed.size() && i < views.appOnly.size(); ++i)
        if (listed[i] && !views.appOnly[i]) ++count;
    return count;
}

// Adds a family to listed when the list stays within the byte budget and
// holds at most mostTools tools.
bool addFamily(const ViewTools& views, std::size_t family, std::vector<bool>& listed, std::size_t mostTools) {
    std::vector<bool> widened = listed;
    for (std::size_t i : views.families.tools[family]) widened[i] = true;
    if (listedBytes(views, widened) > kListedToolBytes) return false;
    if (listedCount(views, widened) > mostTools) return false;
    listed = std::move(widened);
    return true;
}

// The model's entry of a tool: its name and description.
protocol::Object entryOf(const mcp::Tool& tool) {
    protocol::Object entry{{"name", Value(tool.name)}};
    if (!tool.description.empty()) entry.insert_or_assign("description", Value(tool.description));
    return entry;
}

// The input schema of a tool as it is listed.
Value inputSchemaOf(const mcp::Tool& tool) {
    return tool.inputSchema;
}

// A schemasFor name that is no tool of the asked families: the refusal names
// it and, for a tool of another family, that family, so that the model can
// ask again with it.
mcp::CallToolResult outsideFamilies(const ViewTools& views, const std::string& name) {
    protocol::Object refusal{{"error", Value("native_tools_input_invalid")}, {"outsideFamilies", Value(name)}};
    for (std::size_t f = 0; f < views.families.names.size(); ++f)
        for (std::size_t i : views.families.tools[f])
            if (views.server->tools()[i].name == name) refusal.insert_or_assign("family", Value(views.families.names[f]));
    auto result = toolAnswer(toolResult(Value(std::move(refusal))));
    result.isError = true;
    return result;
}

Result<mcp::CallToolResult> enableFamilies(const ViewTools& views, mcp::CallContext& call,
                                           const mcp::CallToolRequest& request) {
    auto arguments = protocol::Parse(request.arguments.value_or("{}"));
    const Value* asked = arguments ? arguments->find("families") : nullptr;
    if (asked == nullptr || !asked->isArray()) return fail("native_tools_input_invalid", 400);
    std::vector<std::size_t> wanted;
    for (const Value& name : asked->array()) {
        if (!name.isString()) return fail("native_tools_input_invalid", 400);
        auto at = std::find(views.families.names.begin(), views.families.names.end(), name.string());
        if (at == views.families.names.end()) return fail("native_tools_input_invalid", 400);
        wanted.push_back(static_cast<std::size_t>(at - views.families.names.begin()));
    }
    // The tools whose schemas come first: those named in schemasFor (each a
    // tool of the asked families), else every tool of them in table order.
    std::vector<std::size_t> members;
    for (std::size_t f : wanted)
        for (std::size_t i : views.families.tools[f]) members.push_back(i);
    std::vector<std::size_t> schemaOrder = members;
    if (const Value* named = arguments->find("schemasFor")) {
        if (!named->isArray()) return fail("native_tools_input_invalid", 400);
        schemaOrder.clear();
        for (const Value& name : named->array()) {
            if (!name.isString()) return fail("native_tools_input_invalid", 400);
            auto at = std::find_if(members.begin(), members.end(),
                                   [&](std::size_t i) { return views.server->tools()[i].name == name.string(); });
            if (at == members.end()) return outsideFamilies(views, name.string());
            if (std::find(schemaOrder.begin(), schemaOrder.end(), *at) == schemaOrder.end()) schemaOrder.push_back(*at);
        }
    }

    std::vector<bool> before = call.session.listedTools();
    std::vector<bool> listed = before;
    protocol::Array notListed;
    if (clientNeedsStartView(call.session)) {
        // The asked families first, then those listed before, in table order,
        // while the list stays within its budget.
        listed = startToolView(*views.server, clientNeedsCompactStart(call.session),
                               nativeCompactUIAdvertised(call.session.clientCapabilities()));
        std::size_t mostTools = listedToolLimit(call.session);
        for (std::size_t f : wanted)
            if (!addFamily(views, f, listed, mostTools)) notListed.emplace_back(views.families.names[f]);
        for (std::size_t f = 0; f < views.families.names.size(); ++f) {
            if (std::find(wanted.begin(), wanted.end(), f) != wanted.end()) continue;
            bool was = std::any_of(views.families.tools[f].begin(), views.families.tools[f].end(),
                                   [&](std::size_t i) { return before[i]; });
            if (was) (void)addFamily(views, f, listed, mostTools);
        }
        TRY(call.session.listTools(listed));
    }

    protocol::Array families;
    for (std::size_t f : wanted) families.emplace_back(views.families.names[f]);
    std::vector<protocol::Object> entries;
    for (std::size_t i : members) entries.push_back(entryOf(views.server->tools()[i]));
    auto answerOf = [&](const std::vector<protocol::Object>& withSchemas, const protocol::Array& left) {
        protocol::Array tools;
        for (const auto& entry : withSchemas) tools.emplace_back(entry);
        protocol::Object answer{{"families", Value(families)}, {"tools", Value(std::move(tools))}};
        if (!left.empty()) answer.insert_or_assign("schemasLeft", Value(left));
        if (!notListed.empty()) answer.insert_or_assign("callThrough", Value(notListed));
        return Value(std::move(answer));
    };
    // Input schemas join their entries while what the client's model reads of
    // the answer keeps to its budget; the first one always does, so that an
    // asked schema is answered even when it is over the budget alone. Those
    // left out are named, and asking for them by schemasFor answers them.
    // The answer is measured once with every schema still to come named as
    // left, and each schema adds its own share, so the answer that goes out is
    // never larger than the one counted and the count grows with the answer.
    auto namesFrom = [&](std::size_t k) {
        protocol::Array names;
        for (; k < schemaOrder.size(); ++k) names.emplace_back(views.server->tools()[schemaOrder[k]].name);
        return names;
    };
    const mcp::KnownClient client = mcp::RecognizeClient(call.session);
    const std::size_t budget = resultBudget(client);
    std::size_t used = modelReadBytes(client, answerOf(entries, namesFrom(0)));
    protocol::Array left;
    for (std::size_t k = 0; k < schemaOrder.size(); ++k) {
        std::size_t at = static_cast<std::size_t>(
            std::find(members.begin(), members.end(), schemaOrder[k]) - members.begin());
        Value without(entries[at]);
        std::size_t before = modelReadBytes(client, without);
        entries[at].insert_or_assign("inputSchema", inputSchemaOf(views.server->tools()[schemaOrder[k]]));
        std::size_t share = modelReadBytes(client, Value(entries[at]));
        used += share > before ? share - before : 0;
        if (k > 0 && used > budget) {
            entries[at] = std::move(without.object());
            left = namesFrom(k);
            break;
        }
    }
    return toolResult(answerOf(entries, left));
}

// A call of any offered tool by its name: the tool's own validation,
// choice and presentation apply as if the host had called it. A repeated call
// of an input-required exchange carries its answers and state on to the same
// inner call; the choice gate binds them to that tool and its arguments, so a
// repeat that names another tool or other arguments is refused there.
Result<mcp::CallToolResult> callThrough(mcp::Server& server, mcp::CallContext& call, mcp::CallToolRequest& request) {
    mcp::KnownClient client = mcp::RecognizeClient(call.session);
    auto refused = [client](const char* code, int status) {
        return presentNativeToolResult(toolError(fault::Error(code, status)), client);
    };
    // Text that is not well-formed is refused, never replaced; the inner
    // arguments go on exactly as written, so that the tool checks them itself.
    const std::string text = request.arguments.value_or("{}");
    auto arguments = protocol::Parse(text, protocol::ParseOptions{.keepUnpairedSurrogates = true, .strict = true});
    if (!arguments || !arguments->isObject()) return refused("native_tools_input_invalid", 400);
    const std::string* name = arguments->findString("name");
    const Value* inner = arguments->find("arguments");
    bool onlyKnown = std::all_of(arguments->object().begin(), arguments->object().end(),
                                 [](const auto& member) { return member.first == "name" || member.first == "arguments"; });
    if (name == nullptr || !onlyKnown || (inner != nullptr && !inner->isAnyObject()))
        return refused("native_tools_input_invalid", 400);
    auto index = server.toolIndex(*name);
    if (!index || discoveryTool(*name) || appOnlyTool(server.tools()[*index])) return refused("native_tool_unknown", 404);
    mcp::CallToolRequest forwarded{.name = *name};
    bool escaped = false;
    auto exact = inner != nullptr ? mcp::wire::memberText(text, "arguments", escaped) : std::nullopt;
    if (exact && !escaped)
        forwarded.arguments = std::string(*exact);
    else if (inner != nullptr)
        forwarded.arguments = protocol::Encode(*inner).value_or("{}");
    else
        forwarded.arguments = "{}";
    forwarded.meta = request.meta;
    forwarded.inputResponses = request.inputResponses;
    forwarded.requestState = request.requestState;
    // An answer that names its next call names it through this tool, which a
    // client that lists only the discovery tools can call.
    const std::string_view through = call.through;
    call.through = "nimbra_tools_call";
    auto answer = server.callTool(call, forwarded);
    call.through = through;
    return answer;
}

Value object(protocol::Object members) {
    return Value(std::move(members));
}

}  // namespace

std::string_view toolFamily(std::string_view name) {
    constexpr std::string_view prefix = "nimbra_";
    if (!name.starts_with(prefix)) return name;
    name.remove_prefix(prefix.size());
    return name.substr(0, name.find('_'));
}

bool appOnlyTool(const mcp::Tool& tool) {
    if (!tool.meta) return false;
    const Value* ui = tool.meta->find("ui");
    const Value* visibility = ui != nullptr ? ui->find("visibility") : nullptr;
    if (visibility == nullptr || !visibility->isArray()) return false;
    return std::none_of(visibility->array().begin(), visibility->array().end(),
                        [](const Value& v) { return v.isString() && v.string() == "model"; });
}

const std::vector<std::string_view>& startFamilies() {
    return kStartFamilies;
}

std::vector<bool> fullToolView(const mcp::Server& server, bool showsApps) {
    const auto& tools = server.tools();
    std::vector<bool> listed(tools.size(), true);
    if (!showsApps)
        for (std::size_t i = 0; i < tools.size(); ++i) listed[i] = !appOnlyTool(tools[i]);
    return listed;
}

const std::vector<std::string_view>& compactStartFamilies() {
    return kCompactStartFamilies;
}

std::vector<bool> startToolView(const mcp::Server& server, bool compactStart, bool showsApps) {
    return startOf(server, compactStart, showsApps);
}

bool clientCarriesWholeTable(const mcp::Session& session) {
    mcp::ClientCapabilities capabilities = session.clientCapabilities();
    const Value* experimental = capabilities.value().find("experimental");
    const Value* declared =
        experimental != nullptr && experimental->isAnyObject() ? experimental->find(kWholeTableCapability) : nullptr;
    return declared != nullptr && declared->isAnyObject();
}

bool clientNeedsStartView(const mcp::Session& session) {
    // Measured in each of them: OpenCode and Hermes Agent send every listed
    // schema, Copilot CLI refuses the whole table, Codex sends every schema
    // (slimmed) for a model it does not know, and Claude Code, once its tool
    // search cannot load a tool on the model's endpoint, sends them all. Each
    // still defers what it lists where it can. Read from their public
    // trackers: VS Code's Copilot refuses more than 128 tools, Cursor and
    // TRAE take 40, Windsurf and Antigravity 50.
    return !clientCarriesWholeTable(session);
}

bool clientNeedsCompactStart(const mcp::Session& session) {
    return mcp::ProfileOf(mcp::RecognizeClient(session)).start == mcp::StartSet::Compact;
}

std::size_t listedToolLimit(const mcp::Session& session) {
    return mcp::ProfileOf(mcp::RecognizeClient(session)).mostListed;
}

std::vector<bool> sessionToolView(const mcp::Server& server, const mcp::Session& session) {
    bool showsApps = nativeCompactUIAdvertised(session.clientCapabilities());
    if (clientNeedsStartView(session)) return startToolView(server, clientNeedsCompactStart(session), showsApps);
    return fullToolView(server, showsApps);
}

void registerToolViews(mcp::Server& server) {
    auto views = std::make_shared<ViewTools>();
    views->server = &server;
    views->families = familiesOf(server);
    protocol::Array names;
    for (const auto& name : views->families.names) names.emplace_back(name);

    mcp::Tool enable{
        .name = std::string(kToolsEnableName),
        .description = enableDescription(server, views->families),
        .inputSchema = object({{"type", "object"},
                               {"additionalProperties", false},
                               {"required", Value(protocol::Array{"families"})},
                               {"properties",
                                object({{"families", object({{"type", "array"},
                                                             {"minItems", 1},
                                                             {"maxItems", 3},
                                                             {"uniqueItems", true},
                                                             {"items", object({{"type", "string"},
                                                                               {"enum", Value(names)}})}})},
                                        {"schemasFor",
                                         object({{"type", "array"},
                                                 {"maxItems", 64},
                                                 {"uniqueItems", true},
                                                 {"items", object({{"type", "string"},
                                                                   {"pattern", "^nimbra_[a-z0-9_]+$"},
                                                                   {"maxLength", 64}})}})}})}}),
    };
    enable.annotations = mcp::ToolAnnotations{.readOnlyHint = true};
    // Its answer keeps to the result budget itself (schemasLeft), as a page does.
    addNativeTool(
        server, std::move(enable), "native_tools_input_invalid",
        [views](mcp::CallContext& call, mcp::CallToolRequest& request) {
            return toolAnswer(enableFamilies(*views, call, request));
        },
        ResultSize::Fitted);

    mcp::Tool through{
        .name = std::string(kToolsCallName),
        .description =
            "Call a Nimbra tool that is not in your tool list by its name (see nimbra_tools_enable for the names and "
            "input schemas), with its arguments. It answers, asks and refuses exactly as the tool itself does.",
        .inputSchema = object(
            {{"type", "object"},
             {"additionalProperties", false},
             {"required", Value(protocol::Array{"name"})},
             {"properties",
              object({{"name", object({{"type", "string"}, {"pattern", "^nimbra_[a-z0-9_]+$"}, {"maxLength", 64}})},
                      {"arguments", object({{"type", "object"}})}})}}),
    };
    // Whatever the called tool does; its own hints say what.
    through.annotations = mcp::ToolAnnotations{};
    auto added = server.addTool(std::move(through), [&server](mcp::CallContext& call, mcp::CallToolRequest& request) {
        return callThrough(server, call, request);
    });
    if (!added) std::abort();

    for (const auto& tool : server.tools()) {
        views->bytes.push_back(protocol::Encode(tool).value_or("").size());
        views->appOnly.push_back(appOnlyTool(tool));
    }
}

}  // namespace nimbra::native
