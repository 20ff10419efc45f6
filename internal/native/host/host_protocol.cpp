// The trusted host protocol's line loop and method table.
#include "native/host/host_protocol.h"

#include <functional>
#include <map>

#include "native/archive/archive_capture.h"
#include "native/archive/archive_settings.h"
#include "native/deletion/deletion_records.h"
#include "native/history/history_experience.h"
#include "native/history/history_pending.h"
#include "native/history/history_read.h"
#include "native/history/history_review.h"
#include "native/initialization/initialization_flow.h"
#include "native/integration/integration_connection.h"
#include "native/integration/integration_snapshot.h"

namespace nimbra::native {

using protocol::Value;

namespace {

struct HostRequest {
    std::string id;
    std::string method;
    std::optional<Value> params;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("id", &HostRequest::id),
        protocol::field("method", &HostRequest::method),
        protocol::field("params", &HostRequest::params),
    };
};

struct HostReply {
    std::string id;
    std::optional<Value> result;
    std::optional<Value> error;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("id", &HostReply::id),
        protocol::field("result", &HostReply::result),
        protocol::field("error", &HostReply::error),
    };
};

bool validUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        if (protocol::decodeUtf8(text, i) == 0xFFFD && i - at == 1) return false;
    }
    return true;
}

// The method's parameter record, decoded strictly from a params object.
template <class T>
Result<T> hostDecode(std::string_view params) {
    auto trimmed = protocol::TrimSpace(params);
    if (trimmed.empty() || trimmed.front() != '{') return fail("native_host_params_invalid", 400);
    return protocol::Decode<T>(trimmed);
}

// The params of a method that takes none: an empty object.
struct NoParams {
    static constexpr auto jsonFields = std::tuple{};
};

using Method = std::function<Result<Value>(const Context&, const Store&, std::string_view params)>;

const std::map<std::string, Method, std::less<>>& methods() {
    static const std::map<std::string, Method, std::less<>> table = {
        {"history.list",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return WorkList(ctx, store, TRY(hostDecode<WorkQuery>(params)));
         }},
        {"history.get",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return WorkGet(ctx, store, TRY(hostDecode<WorkQuery>(params)));
         }},
        {"archive.settings",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             TRY(hostDecode<NoParams>(params));
             return ArchiveSettings(ctx, store);
         }},
        {"archive.configure",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             auto input = TRY(hostDecode<ArchiveInput>(params));
             if (input.nimbraId.value_or("").empty()) return fail("local_archive_identity_required", 409);
             // The write must still find the scope current at the call.
             ChoiceScope scope = TRY(choiceScope(ctx, store));
             return configureArchive(ctx, store, scope, input);
         }},
        {"archive.captureMessage",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             auto trimmed = protocol::TrimSpace(params);
             if (trimmed.empty() || trimmed.front() != '{') return fail("native_host_params_invalid", 400);
             return CaptureArchiveMessage(ctx, store, TRY(decodeArchiveCapture(trimmed)));
         }},
        {"history.pending",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return WorkPending(ctx, store, TRY(hostDecode<WorkQuery>(params)));
         }},
        {"history.review.prepare",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return PrepareWorkReview(ctx, store, TRY(hostDecode<WorkReviewRequest>(params)));
         }},
        {"history.review.apply",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return ApplyWorkReview(ctx, store, TRY(hostDecode<WorkReviewApply>(params)));
         }},
        {"history.review.release",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return ReleaseWorkReview(ctx, store, TRY(hostDecode<WorkReviewRequest>(params)));
         }},
        {"history.experience.search",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return SearchWorkExperience(ctx, store, TRY(hostDecode<WorkExperienceQuery>(params)));
         }},
        {"history.experience.get",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return GetWorkExperience(ctx, store, TRY(hostDecode<WorkExperienceQuery>(params)));
         }},
        {"local.deletion.list",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return hostDeletionCall(ctx, store, "local.deletion.list", params);
         }},
        {"local.deletion.observe",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return hostDeletionCall(ctx, store, "local.deletion.observe", params);
         }},
        {"local.deletion.rememberPreview",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return hostDeletionCall(ctx, store, "local.deletion.rememberPreview", params);
         }},
        {"native.initialize",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return InitializeForHost(ctx, store, TRY(hostDecode<InitializationInput>(params)));
         }},
        {"local.snapshot",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             TRY(hostDecode<NoParams>(params));
             return protocol::ToValue(TRY(IntegrationSnapshot(ctx, store)));
         }},
        {"local.integrationStatus",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             TRY(hostDecode<NoParams>(params));
             return IntegrationReadStatus(ctx, store);
         }},
        {"local.connectionStatus",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             TRY(hostDecode<NoParams>(params));
             return IntegrationConnectionStatus(ctx, store);
         }},
    };
    return table;
}

Result<Value> handleLine(const Context& ctx, const Store& store, const std::string& line, std::string& id) {
    if (!validUtf8(line)) return fail("native_host_request_invalid", 400);
    // id and method are read leniently first, so a request that fails strict
    // decoding is still answered under its id.
    HostRequest request;
    (void)protocol::DecodeLenient(line, request);
    if (request.id.empty() || request.id.size() > 256 || request.method.empty())
        return fail("native_host_request_invalid", 400);
    id = request.id;
    TRY(protocol::Decode(line, request));
    std::string params = request.params ? TRY(protocol::Encode(*request.params)) : std::string();
    return hostCall(ctx, store, request.method, params);
}

}  // namespace

Result<Value> hostCall(const Context& ctx, const Store& store, std::string_view method, std::string_view params) {
    auto it = methods().find(method);
    if (it == methods().end()) return fail("native_host_method_unknown", 404);
    return it->second(ctx, store, params);
}

Result<void> ServeHost(const Context& ctx, const Store& store, mcp::Stream& stream) {
    mcp::LineReader reader(stream, kMaxHostLineBytes - 1);
    for (;;) {
        auto line = reader.next();
        if (!line) return fail("native_host_input_failed", 400);
        if (line->kind == mcp::LineReader::Line::Kind::End) return {};
        if (line->kind == mcp::LineReader::Line::Kind::TooLong) return fail("native_host_input_failed", 400);
        if (ctx.cancelled()) return failPlain("context canceled");

        HostReply reply;
        auto result = handleLine(ctx, store, line->text, reply.id);
        if (result)
            reply.result = std::move(*result);
        else
            reply.error = Value(protocol::Object{{"code", std::string(result.error().code())}});
        auto text = TRY(protocol::Encode(reply));
        text += '\n';
        TRY(stream.write(text));
    }
}

}  // namespace nimbra::native
