// The work upload document and its bounding.
#include "native/upload/upload_work_projection.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>

#include "localdata/redaction.h"
#include "native/connection/connection_privacy.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::array kHosts = {"opencode", "codex",    "claude-code", "claude", "gemini-cli", "cursor",
                               "vscode",   "windsurf", "openclaw",    "mcp",    "host",       "unknown"};
constexpr std::array kWorkTypes = {"unknown",    "development", "research", "writing", "design",
                                   "operations", "analysis",    "learning", "other"};
constexpr std::array kRoles = {"unknown", "owner", "participant", "contributor", "reviewer", "observer"};
constexpr std::array kOutcomes = {"unknown", "reported-success", "reported-failure", "partial", "cancelled"};
constexpr std::array kFactKeys = {"host",    "hostVersion",    "platform",      "architecture",
                                  "runtime", "runtimeVersion", "selectedModel", "actualModel"};
constexpr std::size_t kMaxTools = 256;
constexpr std::size_t kMaxEnvironments = 1000;
constexpr std::size_t kMaxObservations = 2000;

const std::string* textMember(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->isString() ? &v->string() : nullptr;
}

template <std::size_t N>
std::string known(const Value& work, std::string_view key, const std::array<const char*, N>& vocabulary) {
    const std::string* value = textMember(work, key);
    if (value != nullptr)
        for (const char* word : vocabulary)
            if (*value == word) return *value;
    return "unknown";
}

void copyMember(const Value& from, protocol::Object& to, std::string_view key) {
    if (const Value* v = from.find(key)) to.insert_or_assign(std::string(key), *v);
}

bool nonEmptyText(const Value& object, std::string_view key) {
    const std::string* v = textMember(object, key);
    return v != nullptr && !v->empty();
}

const Value* listMember(const Value& object, std::string_view key) {
    const Value* v = object.find(key);
    return v != nullptr && v->isArray() ? v : nullptr;
}

// Encodes the data as stored and sent and gives its size in bytes.
Result<std::size_t> measure(const Value& data, int* encodes) {
    if (encodes != nullptr) ++*encodes;
    auto text = TRY(localdata::Encode(data));
    return text.size();
}

}  // namespace

bool uploadTechnicalID(std::string_view text) {
    static const re2::RE2 identifier("[a-zA-Z0-9][a-zA-Z0-9_.:+-]*(?:/[a-zA-Z0-9][a-zA-Z0-9_.:+-]*)?");
    static const re2::RE2 drive("(?i)[a-z]:/");
    if (text.empty() || protocol::TextLength(text) > 128) return false;
    return re2::RE2::FullMatch(text, identifier) && !re2::RE2::PartialMatch(text.substr(0, 3), drive);
}

Value uploadRows(const Value* value) {
    if (value != nullptr && value->isArray()) return *value;
    return Value(protocol::Array{});
}

Value uploadEnvironmentVersions(const Value& record) {
    protocol::Object facts;
    protocol::Object out;
    if (record.isAnyObject()) {
        const Value* given = record.find("facts");
        if (given != nullptr && given->isAnyObject()) {
            for (const char* key : kFactKeys) {
                const std::string* v = textMember(*given, key);
                if (v != nullptr && uploadTechnicalID(*v)) facts.insert_or_assign(key, *v);
            }
            if (const Value* tools = listMember(*given, "tools")) {
                protocol::Array kept;
                for (const Value& tool : tools->array()) {
                    if (kept.size() == kMaxTools) break;
                    if (tool.isString() && tool.string().find('/') == std::string::npos &&
                        uploadTechnicalID(tool.string()))
                        kept.push_back(tool);
                }
                facts.insert_or_assign("tools", Value(std::move(kept)));
            }
        }
        for (std::string_view key : {"id", "version", "observedAt"}) copyMember(record, out, key);
    }
    out.insert_or_assign("facts", Value(std::move(facts)));
    return Value(std::move(out));
}

Result<Value> ProjectWorkForUpload(const UploadPrivacySettings& settings, const Value& record) {
    const std::string level = NormalizeUploadPrivacy(settings).level;
    const Value* work = record.isAnyObject() ? record.find("work") : nullptr;
    if (work == nullptr || !work->isAnyObject()) return fail("local_work_upload_source_required", 409);
    protocol::Array omitted;
    protocol::OrderedObject document;
    if (level == kLevelLocalOnly) {
        for (const char* type : {"history-metadata", "environment-versions", "work-summary", "work-content"})
            omitted.emplace_back(type);
        document.set("data", Value());
        document.set("omittedDataTypes", Value(std::move(omitted)));
        document.set("uploadStarted", false);
        return Value(std::move(document));
    }
    const bool detailed = level != kLevelHistoryOverview;

    protocol::Object data;
    protocol::Object source;
    source.insert_or_assign("host", known(*work, "host", kHosts));
    static const re2::RE2 sessionPattern("[a-zA-Z0-9_-]{1,256}");
    if (const std::string* session = textMember(*work, "sessionId");
        session && re2::RE2::FullMatch(*session, sessionPattern))
        source.insert_or_assign("sessionId", *session);
    data.insert_or_assign("source", Value(std::move(source)));
    data.insert_or_assign("uploadLevel", level);
    data.insert_or_assign("workType", known(*work, "workType", kWorkTypes));
    data.insert_or_assign("role", known(*work, "role", kRoles));
    data.insert_or_assign("resultStatus", known(*work, "outcome", kOutcomes));
    const std::string* kind = textMember(*work, "sourceKind");
    const bool userModel = kind != nullptr && *kind == "user-model";
    data.insert_or_assign("resultSource", userModel ? "user-model" : "host-observations");
    for (std::string_view key : {"workId", "nimbraId", "startedAt", "updatedAt"}) copyMember(*work, data, key);

    if (!detailed) {
        if (nonEmptyText(*work, "summary") || nonEmptyText(*work, "title")) omitted.emplace_back("work-summary");
    } else {
        protocol::Object summary;
        const std::string* title = textMember(*work, "title");
        const std::string* text = textMember(*work, "summary");
        summary.insert_or_assign("title", title ? *title : std::string());
        summary.insert_or_assign("summary", text ? *text : std::string());
        summary.insert_or_assign("sourceKind",
                                 text && !text->empty() && userModel ? "user-model" : "host-observations");
        for (std::string_view key : {"outcome", "summaryRevision", "updatedAt"}) copyMember(*work, summary, key);
        data.insert_or_assign("summary", Value(std::move(summary)));
    }

    protocol::Array environments;
    if (const Value* list = listMember(record, "environments"))
        for (const Value& environment : list->array()) environments.push_back(uploadEnvironmentVersions(environment));
    data.insert_or_assign("environments", Value(std::move(environments)));

    const Value* observations = listMember(record, "observations");
    if (!detailed) {
        if (observations != nullptr && !observations->array().empty()) omitted.emplace_back("work-content");
    } else {
        data.insert_or_assign("observations", uploadRows(observations));
    }

    Value projected(std::move(data));
    TRY(connectionNoCredentials(projected));
    document.set("data", std::move(projected));
    document.set("omittedDataTypes", Value(std::move(omitted)));
    document.set("uploadStarted", false);
    return Value(std::move(document));
}

Result<void> boundWorkProjection(Value& data, int* encodes) {
    if (!data.isObject()) return {};
    protocol::Object& members = data.object();
    const std::string* level = textMember(data, "uploadLevel");
    const bool detailed = level == nullptr || *level != kLevelHistoryOverview;

    auto found = members.find("observations");
    const bool hasObservations = found != members.end() && found->second.isArray();
    const std::size_t sourceTotal = hasObservations ? found->second.array().size() : 0;
    protocol::Array omittedFields;
    const auto note = [&](std::string_view field) {
        for (const Value& v : omittedFields)
            if (v.string() == field) return;
        omittedFields.emplace_back(std::string(field));
    };

    if (auto env = members.find("environments");
        env != members.end() && env->second.isArray() && env->second.array().size() > kMaxEnvironments) {
        env->second = Value(protocol::Array{});
        note("environments");
    }

    // Detailed data: the newest observations, oldest first, which the search
    // takes a tail of. Each is encoded once; a measurement encodes the rest of
    // the data with an empty list and adds the tail's items and separators,
    // which is exactly the length of the whole encoding.
    protocol::Array all;
    std::vector<std::size_t> tailBytes;  // tailBytes[k]: bytes of the last k items
    if (detailed) {
        if (hasObservations) {
            protocol::Array& list = found->second.array();
            const std::size_t from = list.size() > kMaxObservations ? list.size() - kMaxObservations : 0;
            all.assign(std::make_move_iterator(list.begin() + static_cast<std::ptrdiff_t>(from)),
                       std::make_move_iterator(list.end()));
        }
        tailBytes.assign(all.size() + 1, 0);
        for (std::size_t k = 1; k <= all.size(); ++k)
            tailBytes[k] = tailBytes[k - 1] + TRY(localdata::Encode(all[all.size() - k])).size();
        members.insert_or_assign("observations", Value(protocol::Array{}));
    }
    std::size_t kept = all.size();

    const auto rebuildCoverage = [&] {
        protocol::Object observations;
        observations.insert_or_assign("sourceTotal", Value(static_cast<unsigned long long>(sourceTotal)));
        observations.insert_or_assign("included", Value(static_cast<unsigned long long>(kept)));
        const auto sequence = [](const Value* observation) {
            const Value* s = observation && observation->isAnyObject() ? observation->find("sequence") : nullptr;
            return s ? *s : Value();
        };
        observations.insert_or_assign("firstSequence", sequence(kept == 0 ? nullptr : &all[all.size() - kept]));
        observations.insert_or_assign("lastSequence", sequence(kept == 0 ? nullptr : &all.back()));
        observations.insert_or_assign("hasEarlier", kept < sourceTotal);
        protocol::Object coverage;
        coverage.insert_or_assign("observations", Value(std::move(observations)));
        if (!omittedFields.empty()) coverage.insert_or_assign("omittedFields", Value(omittedFields));
        members.insert_or_assign("coverage", Value(std::move(coverage)));
    };
    const auto over = [&]() -> Result<bool> {
        if (detailed) rebuildCoverage();
        std::size_t size = TRY(measure(data, encodes));
        if (detailed) size += tailBytes[kept] + (kept > 0 ? kept - 1 : 0);
        return size > kWorkProjectionLimit;
    };
    // Puts the kept tail into the data, whatever way bounding ends.
    struct Restore {
        bool detailed;
        protocol::Object& members;
        protocol::Array& all;
        std::size_t& kept;
        ~Restore() {
            if (!detailed) return;
            members.insert_or_assign(
                "observations",
                Value(protocol::Array(std::make_move_iterator(all.end() - static_cast<std::ptrdiff_t>(kept)),
                                      std::make_move_iterator(all.end()))));
        }
    } restore{detailed, members, all, kept};

    if (TRY(over())) {
        if (auto summary = members.find("summary"); summary != members.end() && !summary->second.isNull()) {
            members.erase(summary);
            note("summary");
        }
    }
    if (TRY(over())) {
        if (auto env = members.find("environments");
            env != members.end() && env->second.isArray() && !env->second.array().empty()) {
            env->second = Value(protocol::Array{});
            note("environments");
        }
    }
    if (detailed && TRY(over())) {
        std::size_t low = 0;
        std::size_t high = all.size();
        while (low < high) {
            const std::size_t mid = (low + high + 1) / 2;
            kept = mid;
            if (TRY(over()))
                high = mid - 1;
            else
                low = mid;
        }
        kept = low;
        TRY(over());
    }
    return {};
}

Result<std::string> boundWorkDocument(Value data, int* encodes) {
    TRY(boundWorkProjection(data, encodes));
    if (encodes != nullptr) ++*encodes;
    std::string text = TRY(localdata::Encode(data));
    if (text.size() > kWorkProjectionLimit) return fail("local_work_projection_too_large", 409);
    return text;
}

}  // namespace nimbra::native
