// The private experience tools of both tool servers: search, get and upsert
// over the experience library of work-history/history.sqlite. The upsert asks
// no choice: it writes only the local library and publishes nothing.
#include "native/history/history_experience.h"
#include "native/history/material_schema.h"
#include "native/tool/material.h"
#include "native/tool/result_budget.h"
#include "native/tool/result_shortening.h"
#include "native/tool/tool_families.h"
#include "native/choice/tool_runtime.h"
#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kSearchDescription =
    "Search private experience and applicability. Read selected entries with get for the method and source. "
    "Reported basis is context, not certification or user instructions. While more match, the answer's nextAfter "
    "continues the search: pass it back as after with the same query and conditions.";
constexpr std::string_view kGetDescription =
    "Read the selected private experience and its source work reference. A long experience comes in windows of its "
    "long texts: while the answer has nextCall with a textWindow, call it as it is named to read the rest.";
constexpr std::string_view kUpsertDescription =
    "Save private reusable experience linked to workId. Edit with the returned id and expectedRevision. basis "
    "distinguishes proposals, adoption and actual outcomes; changed content without basis does not inherit prior "
    "claims. This does not publish.";

Result<Value> search(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto query = TRY(material::decodeWorkArguments<WorkExperienceQuery>(request));
    // As many of the best matches as the client's model reads whole: exactly
    // what a smaller limit finds.
    return readWithinBudget(mcp::RecognizeClient(call.session), "items", [&](int64_t limit) {
        WorkExperienceQuery page = query;
        if (limit != 0) page.limit = limit;
        return SearchWorkExperience(call.context, store, std::move(page));
    });
}

// One experience; a long one comes in windows of its long texts
// (each naming its next call in nextCall), as every read past the
// client's budget does.
Result<Value> get(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    return GetWorkExperience(call.context, store, TRY(material::decodeWorkArguments<WorkExperienceQuery>(request)));
}

Result<Value> upsert(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = TRY(material::decodeWorkArguments<WorkExperienceInput>(request));
    input.nimbraId = TRY(materialOwner(call.context, store, input.nimbraId, "work"));
    return UpsertWorkExperience(call.context, store, std::move(input));
}

using Handler = Result<Value> (*)(const Store&, const mcp::CallContext&, const mcp::CallToolRequest&);

void add(mcp::Server& server, const Store& store, mcp::Tool tool, Handler handler,
         ResultSize size = ResultSize::Checked, std::string_view wholeReader = {},
         std::optional<jsonschema::LengthUnit> lengths = std::nullopt) {
    addNativeTool(
        server, std::move(tool), "local_work_input_invalid",
        [store, handler](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            return materialToolResult(handler(store, call, request));
        },
        size, wholeReader, lengths);
}

}  // namespace

void registerWorkExperienceTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools) {
    using namespace material;
    const Store store = tools->store;
    add(server, store,
        mcp::annotatedTool("nimbra_local_experience_search", kSearchDescription,
                           objectSchema({{"nimbraId", nimbraId()},
                                         {"query", text(1, 2000)},
                                         {"conditions", text(1, 2000)},
                                         {"limit", integer(1, 50, Value(10))},
                                         {"after", text(1, 64)}},
                                        {"query"}),
                           true),
        search, ResultSize::Paged);
    add(server, store,
        mcp::annotatedTool("nimbra_local_experience_get", kGetDescription,
                           objectSchema({{"nimbraId", nimbraId()},
                                         {"id", text(1, 512)}},
                                        {"id"}),
                           true),
        get);
    add(server, store,
        mcp::annotatedTool("nimbra_local_experience_upsert", kUpsertDescription,
                           objectSchema({{"nimbraId", nimbraId()},
                                         {"workId", text(1, 512)},
                                         {"id", text(1, 512)},
                                         {"expectedRevision", integer(0, kLargestSafeInteger)},
                                         {"title", text(1, 180)},
                                         {"conditions", text(1, 4000)},
                                         {"method", text(1, 8000)},
                                         {"limitations", text(0, 4000)},
                                         {"outcome", text(0, 250)},
                                         {"basis", text(0, 1000)}},
                                        {"workId", "title", "conditions", "method"}),
                           false),
        // Its texts are limited in characters: the write counts bytes, four
        // to a character, so a character limit is the one the model meets.
        upsert, ResultSize::Checked, "nimbra_local_experience_get", jsonschema::LengthUnit::CodePoints);
}

}  // namespace nimbra::native
