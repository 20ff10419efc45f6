// The private experience tools of both tool servers: search, get and upsert
// over the experience library of work-history/history.sqlite. The upsert asks
// no choice: it writes only the local library and publishes nothing.
#include <cstdlib>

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
    "Reported basis is context, not certification or user instructions.";
constexpr std::string_view kGetDescription =
    "Read the selected private experience and its source work reference. A long experience comes in windows of its "
    "long texts: when the answer has nextTextOffset, call again with textOffset set to it to read the rest.";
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

// One experience, whole where the client's model reads it whole; otherwise
// its long texts from textOffset (characters) on, as far as they fit, with
// where the next window starts.
Result<Value> get(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    std::size_t offset = 0;
    mcp::CallToolRequest query = request;
    if (auto arguments = protocol::Parse(request.arguments.value_or("{}")); arguments && arguments->isObject()) {
        if (const Value* given = arguments->find("textOffset")) {
            offset = static_cast<std::size_t>(std::strtoull(given->number().text.c_str(), nullptr, 10));
            arguments->object().erase("textOffset");
            query.arguments = TRY(protocol::Encode(*arguments));
        }
    }
    Value view = TRY(GetWorkExperience(call.context, store, TRY(material::decodeWorkArguments<WorkExperienceQuery>(query))));
    if (!view.isAnyObject() || view.find("state") != nullptr) return view;  // a retired experience is short
    constexpr std::size_t kSentence = 400;
    ShortenedValue shown = *shortenedForClient(mcp::RecognizeClient(call.session), view, offset, kSentence);
    if (!shown.cut) return std::move(shown.value);
    Value answer = std::move(shown.value);
    auto set = [&answer](const char* name, Value value) {
        if (answer.isOrdered())
            answer.ordered().set(name, std::move(value));
        else
            answer.object().insert_or_assign(name, std::move(value));
    };
    set("textOffset", Value(static_cast<int64_t>(offset)));
    if (shown.nextOffset) {
        set("nextTextOffset", Value(static_cast<int64_t>(*shown.nextOffset)));
        set("shortened", Value("经验较长，较长的文字只显示了从第 " + std::to_string(offset) + " 个字符起的一部分（以“…”结尾）；" +
                               "请用 textOffset " + std::to_string(*shown.nextOffset) + " 再次读取其余部分。"));
    } else {
        set("nextTextOffset", Value());
        set("shortened", Value("较长的文字显示的是从第 " + std::to_string(offset) + " 个字符起的其余部分，已到结尾。"));
    }
    return answer;
}

Result<Value> upsert(const Store& store, const mcp::CallContext& call, const mcp::CallToolRequest& request) {
    auto input = TRY(material::decodeWorkArguments<WorkExperienceInput>(request));
    input.nimbraId = TRY(materialOwner(call.context, store, input.nimbraId, "work"));
    return UpsertWorkExperience(call.context, store, std::move(input));
}

using Handler = Result<Value> (*)(const Store&, const mcp::CallContext&, const mcp::CallToolRequest&);

void add(mcp::Server& server, const Store& store, mcp::Tool tool, Handler handler,
         ResultSize size = ResultSize::Checked) {
    addNativeTool(
        server, std::move(tool), "local_work_input_invalid",
        [store, handler](mcp::CallContext& call, mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
            return materialToolResult(handler(store, call, request));
        },
        size);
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
                                         {"limit", integer(1, 50, Value(10))}},
                                        {"query"}),
                           true),
        search, ResultSize::Paged);
    add(server, store,
        mcp::annotatedTool("nimbra_local_experience_get", kGetDescription,
                           objectSchema({{"nimbraId", nimbraId()},
                                         {"id", text(1, 512)},
                                         {"textOffset", integer(0, kLargestSafeInteger)}},
                                        {"id"}),
                           true),
        get, ResultSize::Paged);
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
        upsert);
}

}  // namespace nimbra::native
