// The read-only tools of both tool servers around summarising one work
// session: nimbra_local_work_pending and nimbra_local_work_export, over
// work-history/history.sqlite.
#include "native/history/history_pending.h"
#include "native/history/material_schema.h"
#include "native/tool/material.h"
#include "native/tool/result_budget.h"
#include "native/tool/tool_families.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::string_view kDescription =
    "Read the current owner's retained work material. No model, upload, identity creation or capture is started.";
constexpr std::string_view kExportDescription =
    "Read the current owner's retained work material. No model, upload, identity creation or capture is started. "
    "The export is one document; a long work reads whole in pages through nimbra_local_work_get.";

// The arguments of both tools; an absent limit is not 0.
struct WorkMaterialArguments {
    std::string nimbraId;
    std::string workId;
    std::optional<int64_t> limit;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("nimbraId", &WorkMaterialArguments::nimbraId),
        protocol::field("workId", &WorkMaterialArguments::workId),
        protocol::field("limit", &WorkMaterialArguments::limit),
    };
};

enum class Material { Pending, Export };

Result<Value> workMaterial(const Store& store, Material kind, const mcp::CallContext& call,
                           const mcp::CallToolRequest& request) {
    auto input = TRY(material::decodeWorkArguments<WorkMaterialArguments>(request));
    if (input.limit && (kind == Material::Export || *input.limit < 1 || *input.limit > 200))
        return fail("local_work_input_invalid", 400);
    WorkQuery query{.nimbraId = input.nimbraId, .workId = input.workId, .limit = input.limit.value_or(0)};
    if (kind == Material::Export) return WorkExport(call.context, store, std::move(query));
    return readWithinBudget(mcp::RecognizeClient(call.session), "observations", [&](int64_t limit) {
        WorkQuery page = query;
        if (limit != 0) page.limit = limit;
        return WorkPending(call.context, store, std::move(page));
    });
}

}  // namespace

void registerHistoryMaterial(mcp::Server& server, const Store& store) {
    using namespace material;
    for (Material kind : {Material::Pending, Material::Export}) {
        protocol::Object properties{{"nimbraId", nimbraId()}, {"workId", text(1, 512)}};
        if (kind == Material::Pending) properties.insert_or_assign("limit", integer(1, 200, Value(100)));
        addNativeTool(
            server,
            mcp::annotatedTool(kind == Material::Pending ? "nimbra_local_work_pending" : "nimbra_local_work_export",
                               kind == Material::Pending ? kDescription : kExportDescription,
                               objectSchema(std::move(properties), {"workId"}), true),
            "local_work_input_invalid",
            [store, kind](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
                return materialToolResult(workMaterial(store, kind, call, request));
            },
            kind == Material::Pending ? ResultSize::Paged : ResultSize::Checked,
            // The export is one document; nimbra_local_work_get reads the same work in pages.
            kind == Material::Export ? "nimbra_local_work_get" : "");
    }
}

}  // namespace nimbra::native
