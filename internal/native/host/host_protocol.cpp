// The trusted host protocol's line loop and method table.
#include "native/host/host_protocol.h"

#include <functional>
#include <map>

#include "native/archive/archive_capture.h"
#include "native/archive/archive_settings.h"
#include "native/deletion/deletion_records.h"
#include "native/history/history_capture.h"
#include "native/history/history_experience.h"
#include "native/history/history_ingress.h"
#include "native/history/history_pending.h"
#include "native/history/history_read.h"
#include "native/history/history_review.h"
#include "native/history/history_source_cursor.h"
#include "native/history/history_summary.h"
#include "native/host/local_reset.h"
#include "native/host/transcript_locks.h"
#include "native/initialization/initialization_flow.h"
#include "native/integration/integration_connection.h"
#include "native/initialization/integration_snapshot.h"
#include "native/store/native_record.h"
#include "native/store/preparation.h"
#include "protocol/ordered.h"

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

// Members in ascending name order.
struct HostReply {
    std::optional<Value> error;
    std::string id;
    std::optional<Value> result;
    static constexpr auto jsonFields = std::tuple{
        protocol::field("error", &HostReply::error),
        protocol::field("id", &HostReply::id),
        protocol::field("result", &HostReply::result),
    };
};

// The params of methods that take none: the object must be empty.
struct NoParams {
    static constexpr auto jsonFields = std::tuple{};
};

// The params of history.drainIngress.
struct DrainRequest {
    std::string nimbraId;
    static constexpr auto jsonFields = std::tuple{protocol::field("nimbraId", &DrainRequest::nimbraId)};
};

Result<void> paramsObject(std::string_view params) {
    auto trimmed = protocol::TrimSpace(params);
    if (trimmed.empty() || trimmed.front() != '{') return fail("native_host_params_invalid", 400);
    return {};
}

// The method's parameter record, decoded strictly from a params object.
template <class T>
Result<T> hostDecode(std::string_view params) {
    TRY(paramsObject(params));
    return protocol::Decode<T>(protocol::TrimSpace(params));
}

// The params of a source cursor method, an observation's details keeping
// the member order sent.
Result<HostSourceCursorInput> sourceCursorParams(std::string_view params) {
    TRY(paramsObject(params));
    auto parsed = protocol::DecodeOrdered(protocol::TrimSpace(params));
    if (!parsed) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, parsed.error()));
    HostSourceCursorInput input;
    auto decoded = protocol::FromValue(*parsed, input);
    if (!decoded) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, decoded.error()));
    return input;
}

// An observation keeps the member order of its details as the host sent them.
Result<WorkObservationInput> observationParams(std::string_view params) {
    TRY(paramsObject(params));
    return decodeWorkObservation(params);
}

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
        {"history.observe",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return ObserveWork(ctx, store, TRY(observationParams(params)));
         }},
        {"history.identity",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             TRY(hostDecode<NoParams>(params));
             const std::string owner = TRY(Owner(ctx, store));
             if (owner.empty()) return Value();
             return Value(protocol::Object{{"id", owner}});
         }},
        {"history.beginCapture",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return BeginWorkCapture(ctx, store, TRY(hostDecode<WorkCaptureInput>(params)));
         }},
        {"history.observeEnvironment",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return ObserveWorkEnvironment(ctx, store, TRY(hostDecode<WorkEnvironmentInput>(params)));
         }},
        {"history.submitSummary",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return SubmitWorkSummary(ctx, store, TRY(hostDecode<WorkSummaryInput>(params)));
         }},
        {"history.setSummaryState",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             TRY(SetWorkSummaryState(ctx, store, TRY(hostDecode<WorkSummaryStateInput>(params))));
             return Value();
         }},
        {"history.sourceCursor",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return hostSourceCursor(ctx, store, TRY(sourceCursorParams(params)),
                                     SourceCursorStep::Read);
         }},
        {"history.advanceSourceCursor",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return hostSourceCursor(ctx, store, TRY(sourceCursorParams(params)),
                                     SourceCursorStep::Advance);
         }},
        {"history.keepSourcePosition",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return hostSourceCursor(ctx, store, TRY(sourceCursorParams(params)),
                                     SourceCursorStep::Keep);
         }},
        {"history.drainIngress",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             return DrainHostIngress(ctx, store, TRY(hostDecode<DrainRequest>(params)).nimbraId);
         }},
        {"native.deferPreparation",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             TRY(hostDecode<NoParams>(params));
             TRY(SetOpenCodePreparationDeferred(ctx, store, true));
             return Value();
         }},
        {"native.preparationStatus",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             TRY(hostDecode<NoParams>(params));
             auto status = OpenCodePreparationStatus(ctx, store);
             return Value(protocol::Object{{"deferred", status && status->deferred}});
         }},
        {"local.resetIntegration",
         [](const Context& ctx, const Store& store, std::string_view params) -> Result<Value> {
             TRY(hostDecode<NoParams>(params));
             return resetLocalIntegration(ctx, store);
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

Result<Value> handleLine(const Context& ctx, const Store& store, TranscriptLocks& locks, const std::string& line,
                         std::string& id) {
    if (!protocol::ValidUtf8(line)) return fail("native_host_request_invalid", 400);
    // id and method are read leniently first, so a request that fails strict
    // decoding is still answered under its id.
    HostRequest request;
    if (!protocol::DecodeLenient(line, request)) {
        // A request followed by more data is still answered under its id.
        std::size_t end = 0;
        if (auto first = protocol::ParseFirst(line, end))
            (void)protocol::FromValue(*first, request, protocol::DecodeContext{.strict = false});
    }
    if (request.id.empty() || request.id.size() > 256 || request.method.empty())
        return fail("native_host_request_invalid", 400);
    id = request.id;
    TRY(protocol::Decode(line, request));
    // The params again with their members in the order sent.
    std::string params;
    if (request.params) {
        auto ordered = TRY(protocol::DecodeOrdered(line));
        params = TRY(protocol::Encode(*ordered.find("params")));
    }
    // The params have an unpaired surrogate replaced; a transcript position's
    // texts holding one are refused instead, as the line sent them.
    if (request.method == "history.advanceSourceCursor" || request.method == "history.keepSourcePosition") {
        auto sent = TRY(protocol::Parse(line, {.keepUnpairedSurrogates = true}));
        const Value* sentParams = sent.find("params");
        const Value* position = sentParams ? sentParams->find("position") : nullptr;
        if (position) TRY(checkPositionTexts(*position));
    }
    if (request.method == "archive.transcript.acquire")
        return locks.acquire(ctx, TRY(hostDecode<TranscriptLockInput>(params)));
    if (request.method == "archive.transcript.release")
        return locks.release(ctx, TRY(hostDecode<TranscriptLockInput>(params)));
    return hostCall(ctx, store, request.method, params);
}

}  // namespace

Result<Value> hostCall(const Context& ctx, const Store& store, std::string_view method, std::string_view params) {
    auto it = methods().find(method);
    if (it == methods().end()) return fail("native_host_method_unknown", 404);
    return it->second(ctx, store, params);
}

Result<void> ServeHost(const Context& ctx, const Store& store, mcp::Stream& stream) {
    // Released on every way out.
    TranscriptLocks locks(store);
    mcp::LineReader reader(stream, kMaxHostLineBytes - 1);
    for (;;) {
        auto line = reader.next();
        if (!line) return fail("native_host_input_failed", 400);
        if (line->kind == mcp::LineReader::Line::Kind::End) return {};
        if (line->kind == mcp::LineReader::Line::Kind::TooLong) return fail("native_host_input_failed", 400);
        if (ctx.cancelled()) return failPlain("context canceled");

        HostReply reply;
        auto result = handleLine(ctx, store, locks, line->text, reply.id);
        if (result)
            reply.result = std::move(*result);
        else
            reply.error =
                Value(protocol::Object{{"code", result.error().code().empty() ? std::string("internal_error")
                                                                              : std::string(result.error().code())}});
        auto text = TRY(protocol::Encode(reply));
        text += '\n';
        TRY(stream.write(text));
    }
}

}  // namespace nimbra::native
