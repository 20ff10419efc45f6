// The work projection for upload: vocabularies, environment versions and the
// members each upload level lets leave the machine.
#include "native/sync/sync_work_projection.h"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>

#include "native/connection/connection_privacy.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

constexpr std::string_view kHosts[] = {"opencode", "codex",    "claude-code", "claude", "gemini-cli", "cursor",
                                       "vscode",   "windsurf", "openclaw",    "mcp",    "host",       "unknown"};
constexpr std::string_view kWorkTypes[] = {"unknown",    "development", "research", "writing", "design",
                                           "operations", "analysis",    "learning", "other"};
constexpr std::string_view kRoles[] = {"unknown", "owner", "participant", "contributor", "reviewer", "observer"};
constexpr std::string_view kOutcomes[] = {"unknown", "reported-success", "reported-failure", "partial", "cancelled"};
constexpr std::string_view kFactNames[] = {"host",    "hostVersion",    "platform",      "architecture",
                                           "runtime", "runtimeVersion", "selectedModel", "actualModel"};

template <std::size_t N>
Value known(const Value& object, std::string_view name, const std::string_view (&vocabulary)[N]) {
    const std::string* text = object.findString(name);
    if (text != nullptr && std::find(std::begin(vocabulary), std::end(vocabulary), *text) != std::end(vocabulary))
        return Value(*text);
    return Value("unknown");
}

void copyPresent(Object& out, const Value& from, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (const Value* value = from.find(name)) out[name] = *value;
}

bool nonEmptyText(const Value& object, std::string_view name) {
    const std::string* text = object.findString(name);
    return text != nullptr && !text->empty();
}

Value sessionSource(const Value& work) {
    static const re2::RE2 kSessionId("^[a-zA-Z0-9_-]{1,256}$");
    Object source{{"host", known(work, "host", kHosts)}};
    if (const std::string* id = work.findString("sessionId"); id != nullptr && re2::RE2::FullMatch(*id, kSessionId))
        source["sessionId"] = Value(*id);
    return Value(std::move(source));
}

}  // namespace

bool uploadTechnicalID(std::string_view text) {
    static const re2::RE2 kIdentifier("^[a-zA-Z0-9][a-zA-Z0-9_.:+-]*(?:/[a-zA-Z0-9][a-zA-Z0-9_.:+-]*)?$");
    static const re2::RE2 kDrivePath("(?i)^[a-z]:/");
    // ASCII only, so bytes are UTF-16 code units.
    return !text.empty() && text.size() <= 128 && re2::RE2::FullMatch(text, kIdentifier) &&
           !re2::RE2::PartialMatch(text, kDrivePath);
}

Value uploadEnvironmentVersions(const Value& record) {
    Object facts;
    if (const Value* given = record.isAnyObject() ? record.find("facts") : nullptr;
        given != nullptr && given->isAnyObject()) {
        for (std::string_view name : kFactNames)
            if (const std::string* value = given->findString(name); value != nullptr && uploadTechnicalID(*value))
                facts[name] = Value(*value);
        if (const Value* tools = given->find("tools"); tools != nullptr && tools->isArray()) {
            Array kept;
            for (const Value& tool : tools->array()) {
                if (kept.size() == 256) break;
                if (tool.isString() && tool.string().find('/') == std::string::npos && uploadTechnicalID(tool.string()))
                    kept.push_back(tool);
            }
            facts["tools"] = Value(std::move(kept));
        }
    }
    Object out{{"facts", Value(std::move(facts))}};
    if (record.isAnyObject()) copyPresent(out, record, {"id", "version", "observedAt"});
    return Value(std::move(out));
}

Result<Value> ProjectWorkForUpload(const UploadPrivacySettings& settings, const Value& record) {
    const std::string level = NormalizeUploadPrivacy(settings).level;
    const Value* work = record.isAnyObject() ? record.find("work") : nullptr;
    if (work == nullptr || !work->isAnyObject()) return fail("local_work_upload_source_required", 409);
    if (level == kLevelLocalOnly)
        return Value(Object{{"data", Value(nullptr)},
                            {"omittedDataTypes", Value(Array{Value("history-metadata"), Value("environment-versions"),
                                                             Value("work-summary"), Value("work-content")})},
                            {"uploadStarted", Value(false)}});
    const bool detailed = level != kLevelHistoryOverview;
    Object data{
        {"source", sessionSource(*work)},
        {"uploadLevel", Value(level)},
        {"workType", known(*work, "workType", kWorkTypes)},
        {"role", known(*work, "role", kRoles)},
        {"resultStatus", known(*work, "outcome", kOutcomes)},
        {"resultSource",
         Value(work->findString("sourceKind") != nullptr && *work->findString("sourceKind") == "user-model"
                   ? "user-model"
                   : "host-observations")},
    };
    copyPresent(data, *work, {"workId", "nimbraId", "startedAt", "updatedAt"});
    Array omitted;
    if (detailed) {
        const bool userModel = nonEmptyText(*work, "summary") && work->findString("sourceKind") != nullptr &&
                               *work->findString("sourceKind") == "user-model";
        Object summary{
            {"title", Value(work->findString("title") != nullptr ? *work->findString("title") : std::string())},
            {"summary", Value(work->findString("summary") != nullptr ? *work->findString("summary") : std::string())},
            {"sourceKind", Value(userModel ? "user-model" : "host-observations")},
        };
        copyPresent(summary, *work, {"outcome", "summaryRevision", "updatedAt"});
        data["summary"] = Value(std::move(summary));
    } else if (nonEmptyText(*work, "summary") || nonEmptyText(*work, "title")) {
        omitted.push_back(Value("work-summary"));
    }
    Array environments;
    if (const Value* given = record.find("environments"); given != nullptr && given->isArray())
        for (const Value& environment : given->array()) environments.push_back(uploadEnvironmentVersions(environment));
    data["environments"] = Value(std::move(environments));
    const Value* observations = record.find("observations");
    if (detailed)
        data["observations"] = observations != nullptr && observations->isArray() ? *observations : Value(Array{});
    else if (observations != nullptr && observations->isArray() && !observations->array().empty())
        omitted.push_back(Value("work-content"));
    Value projected(std::move(data));
    TRY(connectionNoCredentials(projected));
    return Value(Object{{"data", std::move(projected)},
                        {"omittedDataTypes", Value(std::move(omitted))},
                        {"uploadStarted", Value(false)}});
}

}  // namespace nimbra::native
