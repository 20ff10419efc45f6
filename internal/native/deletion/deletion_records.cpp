// The deletion records file and the three host methods that keep it.
#include "native/deletion/deletion_records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include <re2/re2.h>

#include "identityformat/control_chain.h"
#include "identityformat/sign.h"
#include "native/connection/connection.h"
#include "native/identity/identity_linking.h"
#include "native/store/sqlite.h"
#include "protocol/members.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kMaxIdentityBytes = 16384;
constexpr std::size_t kMaxEndpointCodePoints = 2048;

std::unexpected<fault::Error> recordInvalid() { return fail("local_deletion_record_invalid", 409); }

// The request id pattern: version 1 to 8 UUIDs, the nil and the all-f UUID,
// in either case.
bool requestID(const Value* v) {
    static const re2::RE2 pattern(
        "(?i)^([0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}|"
        "00000000-0000-0000-0000-000000000000|ffffffff-ffff-ffff-ffff-ffffffffffff)$");
    return v != nullptr && v->isString() && RE2::PartialMatch(v->string(), pattern);
}

bool subjectID(const Value* v) {
    static const re2::RE2 pattern("^XQID[0-9A-Z]{28}$");
    return v != nullptr && v->isString() && RE2::PartialMatch(v->string(), pattern);
}

bool sha256Hex(const Value* v) {
    static const re2::RE2 pattern("^[a-f0-9]{64}$");
    return v != nullptr && v->isString() && RE2::PartialMatch(v->string(), pattern);
}

bool oneOf(const Value* v, std::initializer_list<std::string_view> allowed) {
    return v != nullptr && v->isString() && std::find(allowed.begin(), allowed.end(), v->string()) != allowed.end();
}

bool safeInteger(const Value* v) { return v != nullptr && hostDeletionInteger(*v); }

std::set<std::string> memberNames(const Value& object) {
    std::set<std::string> out;
    for (const auto& [key, value] : object.object()) out.insert(key);
    return out;
}

bool observedState(const Value* v) {
    return oneOf(v, {"requested", "review-needed", "approved", "rejected", "cancelled", "partial", "primary-erased"});
}

int64_t nowSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The parameters of the three methods; the member set is checked per method.
struct DeletionRequest {
    std::string endpoint;
    std::optional<Value> preview;
    std::optional<Value> result;

    static constexpr auto jsonFields = std::tuple{
        protocol::field("endpoint", &DeletionRequest::endpoint),
        protocol::field("preview", &DeletionRequest::preview),
        protocol::field("result", &DeletionRequest::result),
    };
};

// What a call changes in its record, and whom it expects as the identity.
struct DeletionUpdate {
    Value members = Value(protocol::Object{});
    std::optional<std::string> expectedIdentity;
};

Result<DeletionUpdate> observedUpdate(const Value& result, const std::string& endpoint) {
    if (!result.isObject()) return recordInvalid();
    DeletionUpdate update;
    const Value* state = result.find("state");
    if (!observedState(state)) return recordInvalid();
    const Value* id = result.find("id");
    if (id == nullptr || id->isNull()) id = result.find("requestId");
    if (const Value* subject = result.find("subjectId"); subject != nullptr && !subject->isNull()) {
        if (!subject->isString() || subject->string().empty()) return recordInvalid();
        update.expectedIdentity = subject->string();
    }
    if (const Value* named = result.find("endpoint"))
        if (!named->isString() || named->string() != endpoint) return recordInvalid();
    auto& members = update.members.object();
    if (id != nullptr) members.insert_or_assign("requestId", *id);
    members.insert_or_assign("observedState", *state);
    members.insert_or_assign("observedAt", Value(static_cast<long long>(nowSeconds())));
    return update;
}

Result<DeletionUpdate> rememberedUpdate(const Value& preview, const std::string& endpoint) {
    if (!preview.isObject()) return recordInvalid();
    const Value* payload = preview.find("payloadJson");
    const Value* named = preview.find("endpoint");
    const Value* requestId = preview.find("requestId");
    if (payload == nullptr || !payload->isString() || named == nullptr || !named->isString() ||
        named->string() != endpoint || requestId == nullptr)
        return recordInvalid();
    auto intent = protocol::Parse(payload->string());
    if (!intent || !hostDeletionIntent(*intent)) return recordInvalid();
    if (*intent->findString("endpoint") != endpoint) return recordInvalid();
    const bool request = *intent->findString("action") == "request";
    const Value& id = *intent->find(request ? "id" : "requestId");
    if (!requestId->isString() || requestId->string() != id.string()) return recordInvalid();
    DeletionUpdate update;
    auto& members = update.members.object();
    members.insert_or_assign("requestId", id);
    members.insert_or_assign("lastAction", *intent->find("action"));
    if (request) members.insert_or_assign("requestHash", Value(identityformat::Digest(payload->string())));
    update.expectedIdentity = *intent->findString("subjectId");
    return update;
}

// The records of endpoint and identity, newest first, equal times in file order.
Value listed(const Value& document, const std::string& endpoint, const std::string& identity) {
    protocol::Array records;
    for (const auto& record : document.find("records")->array())
        if (*record.findString("endpoint") == endpoint && *record.findString("subjectId") == identity)
            records.push_back(record);
    std::stable_sort(records.begin(), records.end(), [](const Value& a, const Value& b) {
        return integer(*a.find("recordedAt")) > integer(*b.find("recordedAt"));
    });
    protocol::OrderedObject out;
    out.set("source", "local-history");
    out.set("currentStateVerified", false);
    out.set("records", Value(std::move(records)));
    return Value(std::move(out));
}

Result<Value> keepRecord(const Context& ctx, const std::string& directory, const std::string& identity,
                         Value document, const std::string& endpoint, const DeletionUpdate& update) {
    Value record(protocol::Object{});
    auto& fields = record.object();
    const Value* requestId = update.members.find("requestId");
    if (requestId != nullptr) fields.insert_or_assign("requestId", *requestId);
    fields.insert_or_assign("subjectId", Value(identity));
    fields.insert_or_assign("endpoint", Value(endpoint));
    fields.insert_or_assign("recordedAt", Value(static_cast<long long>(nowSeconds())));

    auto& records = document.find("records")->array();
    Value* found = nullptr;
    if (requestId != nullptr)
        for (auto& stored : records)
            if (*stored.find("requestId") == *requestId && *stored.findString("endpoint") == endpoint &&
                *stored.findString("subjectId") == identity) {
                found = &stored;
                break;
            }
    if (found != nullptr)
        for (const auto& [key, value] : found->object()) fields.insert_or_assign(key, value);
    const Value* kept = record.find("requestHash");
    const Value* given = update.members.find("requestHash");
    if (kept != nullptr && given != nullptr && *kept != *given) return fail("local_deletion_request_changed", 409);
    for (const auto& [key, value] : update.members.object()) fields.insert_or_assign(key, value);
    if (!hostDeletionRecord(record)) return recordInvalid();
    if (found != nullptr) {
        *found = record;
    } else {
        if (records.size() >= kMaxDeletionRecords) return fail("local_deletion_archive_full", 409);
        records.push_back(record);
    }

    if (ctx.cancelled()) return std::unexpected(contextError());
    if (TRY(hostDeletionIdentity(directory)) != identity) return fail("local_deletion_identity_changed", 409);
    protocol::OrderedObject out;
    out.set("version", 1);
    out.set("records", Value(std::move(records)));
    TRY(writeJSON(joinPath(directory, kDeletionRecordsFile), Value(std::move(out))));
    if (ctx.cancelled()) return std::unexpected(contextError());
    return record;
}

}  // namespace

bool hostDeletionInteger(const Value& value) { return connectionSafeInteger(value); }

bool hostDeletionRecord(const Value& v) {
    if (!v.isObject() || !protocol::HasOnlyMembers(v, {"requestId", "subjectId", "endpoint", "recordedAt",
                                                       "requestHash", "lastAction", "observedState", "observedAt"}))
        return false;
    const Value* endpoint = v.find("endpoint");
    if (!requestID(v.find("requestId")) || !subjectID(v.find("subjectId")) || endpoint == nullptr ||
        !nativeAccountURL(*endpoint) || protocol::CodePointCount(endpoint->string()) > kMaxEndpointCodePoints ||
        !safeInteger(v.find("recordedAt")))
        return false;
    if (v.find("requestHash") && !sha256Hex(v.find("requestHash"))) return false;
    if (v.find("lastAction") && !oneOf(v.find("lastAction"), {"request", "cancel"})) return false;
    if (v.find("observedState") && !observedState(v.find("observedState"))) return false;
    if (v.find("observedAt") && !safeInteger(v.find("observedAt"))) return false;
    return true;
}

bool hostDeletionIntent(const Value& v) {
    if (!v.isObject()) return false;
    const Value* version = v.find("version");
    const Value* endpoint = v.find("endpoint");
    const Value* issued = v.find("issuedAt");
    const Value* expires = v.find("expiresAt");
    if (!safeInteger(version) || version->number().text != "1" || !requestID(v.find("id")) || endpoint == nullptr ||
        !nativeAccountURL(*endpoint) || !subjectID(v.find("subjectId")) || !requestID(v.find("bindingId")) ||
        !safeInteger(issued) || !safeInteger(expires))
        return false;
    // Both are below 2^53, so the sum cannot overflow.
    const int64_t from = integer(*issued), to = integer(*expires);
    if (to <= from || to > from + 300) return false;
    const Value* action = v.find("action");
    if (oneOf(action, {"request"})) {
        if (!protocol::HasOnlyMembers(
                v, {"version", "id", "endpoint", "subjectId", "bindingId", "issuedAt", "expiresAt", "action", "scope",
                    "reason", "takeout", "exportManifestSha256"}) ||
            !oneOf(v.find("scope"), {"all-owned-service-data"}) ||
            !oneOf(v.find("reason"), {"account-exit", "privacy", "other"}) ||
            !oneOf(v.find("takeout"), {"already-exported", "not-needed"}))
            return false;
        if (const Value* manifest = v.find("exportManifestSha256"))
            return sha256Hex(manifest) && v.find("takeout")->string() == "already-exported";
        return true;
    }
    if (oneOf(action, {"cancel"})) {
        const Value* revision = v.find("expectedRevision");
        return protocol::HasOnlyMembers(v, {"version", "id", "endpoint", "subjectId", "bindingId", "issuedAt",
                                            "expiresAt", "action", "requestId", "expectedRevision"}) &&
               requestID(v.find("requestId")) && safeInteger(revision) && integer(*revision) >= 1;
    }
    return false;
}

Result<std::optional<Value>> hostDeletionRead(const std::string& path, std::size_t limit, bool missingAllowed) {
    // Opened without following a link and examined on the descriptor, so an
    // entry swapped in after a look at the path is never read.
    const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (raw < 0) {
        const int error = errno;
        if (error == ENOENT && missingAllowed) return std::optional<Value>();
        if (error == ELOOP) return recordInvalid();
        return failPlain("open " + path + ": " + std::strerror(error));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{raw};
    struct stat st;
    if (::fstat(raw, &st) != 0) return failPlain("stat " + path + ": " + std::strerror(errno));
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) > limit) return recordInvalid();
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(raw, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failPlain("read " + path + ": " + std::strerror(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
        if (bytes.size() > limit) return recordInvalid();
    }
    auto value = protocol::Parse(bytes);
    if (!value || !value->isObject()) return recordInvalid();
    return std::optional<Value>(std::move(*value));
}

Result<std::string> hostDeletionIdentity(const std::string& directory) {
    for (const char* journal : {".nimbra-initialization.json", ".nimbra-reset.json"}) {
        struct stat st;
        const std::string path = joinPath(directory, journal);
        if (::lstat(path.c_str(), &st) == 0) return fail("local_recovery_required", 409);
        if (errno != ENOENT) return failPlain("stat " + path + ": " + std::strerror(errno));
    }
    auto document = TRY(hostDeletionRead(joinPath(directory, "nimbra-id.json"), kMaxIdentityBytes, false));
    const std::string* id = document->findString("id");
    if (id == nullptr || !identityformat::connectionGenesis(*id, document->find("genesisProof"))) return recordInvalid();
    return *id;
}

Result<Value> hostDeletionArchive(const std::string& directory) {
    auto document =
        TRY(hostDeletionRead(joinPath(directory, kDeletionRecordsFile), kMaxDeletionRecordBytes, true));
    if (!document) return Value(protocol::Object{{"version", 1}, {"records", protocol::Array{}}});
    const Value* version = document->find("version");
    const Value* records = document->find("records");
    if (document->object().size() != 2 || !safeInteger(version) || version->number().text != "1" ||
        records == nullptr || !records->isArray() || records->array().size() > kMaxDeletionRecords)
        return recordInvalid();
    for (const auto& record : records->array())
        if (!hostDeletionRecord(record)) return recordInvalid();
    return std::move(*document);
}

Result<Value> hostDeletionCall(const Context& ctx, const Store& store, std::string_view method,
                               std::string_view params) {
    std::set<std::string> members;
    if (method == "local.deletion.list")
        members = {"endpoint"};
    else if (method == "local.deletion.observe")
        members = {"endpoint", "result"};
    else if (method == "local.deletion.rememberPreview")
        members = {"endpoint", "preview"};
    else
        return fail("native_host_method_unknown", 404);

    auto trimmed = protocol::TrimSpace(params);
    if (trimmed.empty() || trimmed.front() != '{') return fail("native_host_params_invalid", 400);
    auto request = TRY(protocol::Decode<DeletionRequest>(trimmed));
    for (const auto* member : {&request.preview, &request.result})
        if (*member && !(*member)->isNull() && !(*member)->isAnyObject()) return fail("invalid_request", 400);
    auto plain = protocol::Parse(trimmed);
    if (!plain || !plain->isObject()) return fail("invalid_request", 400);
    if (memberNames(*plain) != members) return recordInvalid();

    DeletionUpdate update;
    if (method == "local.deletion.observe")
        update = TRY(observedUpdate(*plain->find("result"), request.endpoint));
    else if (method == "local.deletion.rememberPreview")
        update = TRY(rememberedUpdate(*plain->find("preview"), request.endpoint));

    const bool list = method == "local.deletion.list";
    Value answer;
    TRY(store.With(ctx, list ? Access::Read : Access::Write, [&](const std::string& directory) -> Result<void> {
        if (ctx.cancelled()) return std::unexpected(contextError());
        const std::string identity = TRY(hostDeletionIdentity(directory));
        if (update.expectedIdentity && *update.expectedIdentity != identity)
            return fail("local_deletion_identity_changed", 409);
        Value document = TRY(hostDeletionArchive(directory));
        if (list) {
            answer = listed(document, request.endpoint, identity);
            if (ctx.cancelled()) return std::unexpected(contextError());
            return {};
        }
        answer = TRY(keepRecord(ctx, directory, identity, std::move(document), request.endpoint, update));
        return {};
    }));
    return answer;
}

}  // namespace nimbra::native
