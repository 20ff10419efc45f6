// The shared summary and inbox tools: one contract registered in two groups,
// a normalisation with the publication's own checks, and one reviewed write.
#include "native/remote/remote_summary.h"

#include <algorithm>
#include <set>

#include "jstext/jstext.h"
#include "native/choice/tool_runtime.h"
#include "native/tool/mcp.h"
#include "native/contract/contract_schema.h"
#include "protocol/ordered.h"
#include "re2/re2.h"

namespace nimbra::embedded {
extern const std::string_view remoteSummaryContractDocument;
}

namespace nimbra::native {

using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kInputInvalid = "native_remote_input_invalid";
constexpr std::string_view kOptionsSave = "nimbra_inbox_options_save";
constexpr std::size_t kContentLimit = 65536;

Result<Value> invalid() { return fail(std::string(kInputInvalid), 400); }

// Compares two texts of decimal digits by value: negative, zero or positive.
int compareDecimal(std::string_view a, std::string_view b) {
    a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
    b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b);
}

bool decimal(const Value* value) {
    return value && value->isString() && !value->string().empty() &&
           value->string().find_first_not_of("0123456789") == std::string::npos;
}

const protocol::Array* list(const Value& object, std::string_view member) {
    const Value* value = object.find(member);
    return value && value->isArray() ? &value->array() : nullptr;
}

// A message reference as the content record writes it.
Result<Value> summaryRef(const Value& ref) {
    const Value* messageId = ref.find("messageId");
    const Value* revision = ref.find("revision");
    if (!ref.isObject() || ref.object().size() != 2 || !messageId || !messageId->isString() || !revision ||
        !revision->isNumber())
        return invalid();
    OrderedObject out;
    out.set("messageId", *messageId);
    out.set("revision", *revision);
    return Value(std::move(out));
}

Result<Value> summaryRefs(const Value& object, std::string_view member) {
    const protocol::Array* refs = list(object, member);
    if (!refs) return invalid();
    protocol::Array out;
    for (const Value& ref : *refs) out.push_back(TRY(summaryRef(ref)));
    return Value(std::move(out));
}

// The content as its record is written: the members in the record's order,
// the generator's label only when present; a member outside the record fails.
Result<Value> summaryContent(const Value& content) {
    // Every required member present and no member outside the two lists.
    auto exactly = [](const Value* value, std::initializer_list<std::string_view> required,
                      std::initializer_list<std::string_view> optional = {}) {
        if (!value || !value->isObject()) return false;
        if (!std::ranges::all_of(required, [&](std::string_view name) { return value->find(name) != nullptr; }))
            return false;
        return std::ranges::all_of(value->object(), [&](const auto& member) {
            return std::ranges::find(required, member.first) != required.end() ||
                   std::ranges::find(optional, member.first) != optional.end();
        });
    };
    if (!exactly(&content, {"generator", "coverage", "fragments", "keyMessageRefs"})) return invalid();
    const Value* generator = content.find("generator");
    const Value* coverage = content.find("coverage");
    if (!exactly(generator, {"kind"}, {"label"}) || !exactly(coverage, {"fromSequence", "throughSequence", "complete"}))
        return invalid();
    OrderedObject outGenerator;
    outGenerator.set("kind", *generator->find("kind"));
    if (const Value* label = generator->find("label")) outGenerator.set("label", *label);
    OrderedObject outCoverage;
    for (std::string_view name : {"fromSequence", "throughSequence", "complete"})
        outCoverage.set(std::string(name), *coverage->find(name));
    const protocol::Array* fragments = list(content, "fragments");
    if (!fragments) return invalid();
    protocol::Array outFragments;
    for (const Value& fragment : *fragments) {
        if (!exactly(&fragment, {"id", "kind", "text", "sourceRefs"})) return invalid();
        OrderedObject out;
        for (std::string_view name : {"id", "kind", "text"}) out.set(std::string(name), *fragment.find(name));
        out.set("sourceRefs", TRY(summaryRefs(fragment, "sourceRefs")));
        outFragments.push_back(Value(std::move(out)));
    }
    OrderedObject out;
    out.set("generator", Value(std::move(outGenerator)));
    out.set("coverage", Value(std::move(outCoverage)));
    out.set("fragments", Value(std::move(outFragments)));
    out.set("keyMessageRefs", TRY(summaryRefs(content, "keyMessageRefs")));
    return Value(std::move(out));
}

// The publication's checks beyond its schema, in order.
Result<void> checkPublication(const Value& content) {
    const Value* coverage = content.find("coverage");
    const Value* from = coverage ? coverage->find("fromSequence") : nullptr;
    const Value* through = coverage ? coverage->find("throughSequence") : nullptr;
    if (!decimal(from) || !decimal(through) || compareDecimal(from->string(), through->string()) > 0)
        return std::unexpected(invalid().error());
    const protocol::Array* fragments = list(content, "fragments");
    const protocol::Array* keys = list(content, "keyMessageRefs");
    if (!fragments || !keys || (fragments->empty() && keys->empty())) return std::unexpected(invalid().error());
    std::set<std::string, std::less<>> ids;
    for (const Value& fragment : *fragments) {
        const std::string* id = fragment.findString("id");
        if (!id || !ids.insert(*id).second) return std::unexpected(invalid().error());
        const std::string* kind = fragment.findString("kind");
        const protocol::Array* sources = list(fragment, "sourceRefs");
        if (kind && *kind == "derived" && (!sources || sources->empty())) return std::unexpected(invalid().error());
    }
    auto record = TRY(summaryContent(content));
    auto text = TRY(protocol::EncodeJSValue(record));
    if (text.size() > kContentLimit) return std::unexpected(invalid().error());
    return {};
}

// An inbox cursor: an event kind, ":" and a UUID.
bool inboxCursor(std::string_view after) {
    static const re2::RE2 uuid(kRemoteUUIDPattern.data());
    const auto colon = after.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view rest = after.substr(colon + 1);
    return re2::RE2::FullMatch(re2::StringPiece(rest.data(), rest.size()), uuid);
}

const std::map<std::string_view, std::string_view>& summaryPaths() {
    static const std::map<std::string_view, std::string_view> paths{
        {"nimbra_chat_shared_summary_publish", "/v2/chat/shared-summaries/publish"},
        {"nimbra_chat_shared_summary_get", "/v2/chat/shared-summaries/get"},
        {"nimbra_chat_shared_summary_receipt", "/v2/chat/shared-summaries/receipt"},
        {"nimbra_chat_shared_summary_list", "/v2/chat/shared-summaries/list"},
        {"nimbra_chat_shared_summary_retract", "/v2/chat/shared-summaries/retract"},
        {"nimbra_inbox_query", "/v2/notifications/query"},
        {"nimbra_inbox_options", "/v2/notifications/options/read"},
        {"nimbra_inbox_options_save", "/v2/notifications/options/save"},
    };
    return paths;
}

}  // namespace

const remoteContract& remoteSummaryContract() {
    static const remoteContract contract = remoteContract::load("summary", embedded::remoteSummaryContractDocument);
    return contract;
}

Result<Value> remoteSummaryNormalize(std::string_view tool, const Value& input) {
    const remoteContractEntry* entry = remoteSummaryContract().find(tool);
    if (!entry) return invalid();
    auto copy = jstext::DecodeJSON(TRY(protocol::Encode(input)));
    if (!copy || !copy->isObject()) return invalid();
    remoteDefaults(entry->schema, *copy);
    TRY(remoteValidate(entry->compiled, *copy, kInputInvalid));
    if (tool == "nimbra_inbox_query")
        if (const Value* after = copy->find("after"); after && (!after->isString() || !inboxCursor(after->string())))
            return invalid();
    if (tool == "nimbra_chat_shared_summary_publish") TRY(checkPublication(*copy->find("content")));
    return std::move(*copy);
}

Result<Value> remoteSummaryCall(const Context& ctx, Runtime& runtime, std::string_view tool, const Value& input,
                                const std::optional<ChoiceScope>& expected) {
    auto normalised = TRY(remoteSummaryNormalize(tool, input));
    auto scope = TRY(choiceScope(ctx, runtime.store()));
    if (expected && *expected != scope) return fail("native_choice_binding_changed", 409);
    auto path = summaryPaths().find(tool);
    if (path == summaryPaths().end()) return invalid();
    return runtime.Call(ctx, path->second, normalised, ConnectionCallOptions{.ExpectedScope = scope});
}

void registerRemoteSummaryDomainTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools,
                                      std::shared_ptr<Runtime> runtime, const remoteToolSelector& selected) {
    remoteFamilyHooks hooks{
        .selected = selected,
        .prepare = [](std::string_view tool, const Value& input) -> Result<Value> {
            if (tool == kOptionsSave) return remoteSummaryNormalize(tool, input);
            return input;
        },
        .reviewed = [](std::string_view tool) { return tool == kOptionsSave; },
        .review = [tools, runtime](mcp::CallContext& context, const mcp::CallToolRequest& request, std::string_view tool,
                                   const Value& input) -> Result<mcp::CallToolResult> {
            if (!tools) return toolError(fail("native_choice_unavailable", 503).error());
            if (!runtime) return toolError(fail("native_runtime_unavailable", 503).error());
            return tools->reviewOn(context, request, input, "保存下列消息的静音与屏蔽设置。",
                                   [runtime, name = std::string(tool), input](const Context& ctx,
                                                                              ChoiceScope& chosen) -> Result<Value> {
                                       return remoteSummaryCall(ctx, *runtime, name, input, chosen);
                                   });
        },
    };
    registerRemoteFamily(
        server, remoteSummaryContract(), kInputInvalid, remoteJSONArguments(std::string(kInputInvalid), true),
        [runtime](const Context& ctx, std::string_view tool, const Value& input) -> Result<Value> {
            if (!runtime) return fail("native_runtime_unavailable", 503);
            return remoteSummaryCall(ctx, *runtime, tool, input, std::nullopt);
        },
        std::move(hooks));
}

}  // namespace nimbra::native
