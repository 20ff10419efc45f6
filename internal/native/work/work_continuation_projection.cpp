// Continuation source readings per kind, the kept answer subsets and the text
// functions of work reading.
#include "native/work/work_continuation_projection.h"

#include <charconv>
#include <cmath>
#include <map>

#include "jstext/jstext.h"
#include "native/work/work_values.h"
#include "protocol/object_or_none.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

// object(x): the member as an object, or nothing when absent, null or no object.
std::optional<Value> object(const Value* value) {
    if (value == nullptr) return std::nullopt;
    return protocol::ObjectOrNone(*value);
}

const Value* member(const std::optional<Value>& value, std::string_view name) {
    return value ? value->find(name) : nullptr;
}

std::string text(const std::optional<Value>& value, std::string_view name) {
    return continuationText(member(value, name));
}

std::string orDefault(std::string value, std::string_view fallback) {
    return value.empty() ? std::string(fallback) : value;
}

bool absentOrNull(const Value* value) { return value == nullptr || value->isNull(); }

// The identity test: equal JSON of the same kind; absent and null equal only
// each other.
bool same(const Value* a, const Value* b) {
    if (absentOrNull(a) || absentOrNull(b)) return absentOrNull(a) && absentOrNull(b);
    return workEqual(a, b);
}

bool textIs(const Value* value, std::string_view expected) {
    return value != nullptr && value->isString() && value->string() == expected;
}

bool isTrue(const Value* value) { return value != nullptr && value->isBool() && value->asBool(); }

std::vector<std::string> textElements(const Value* list) {
    std::vector<std::string> out;
    if (list == nullptr || !list->isArray()) return out;
    for (const Value& element : list->array())
        if (element.isString()) out.push_back(element.string());
    return out;
}

std::string joined(const std::vector<std::string>& values, std::string_view separator) {
    std::string out;
    for (const auto& value : values) {
        if (!out.empty()) out += separator;
        out += value;
    }
    return out;
}

std::optional<Value> given(const Value& data, std::string_view name) {
    const Value* value = data.find(name);
    return value ? std::optional<Value>(*value) : std::nullopt;
}

// The members of source (an object or nothing) that are present, in a new object.
Object copied(const std::optional<Value>& source, std::initializer_list<std::string_view> names) {
    Object out;
    for (std::string_view name : names)
        if (const Value* value = member(source, name)) out.insert_or_assign(std::string(name), *value);
    return out;
}

void copyInto(Object& out, const Value& data, std::initializer_list<std::string_view> names) {
    for (std::string_view name : names)
        if (const Value* value = data.find(name)) out.insert_or_assign(std::string(name), *value);
}

std::string outcomeHeading(std::string_view prefix, const Value* outcome) {
    std::string_view label = continuationOutcomeLabel(continuationText(outcome));
    return std::string(prefix) + " · " + std::string(label.empty() ? "原作者的结果说明" : label);
}

Result<std::optional<continuationReading>> mismatch() { return fail("work_continuation_source_mismatch", 409); }

Result<std::optional<continuationReading>> postReading(const Value& source, const Value& data) {
    auto locator = object(data.find("locator"));
    if (!same(member(locator, "postId"), source.find("id"))) return mismatch();
    if (!absentOrNull(source.find("versionId")) && !same(member(locator, "versionId"), source.find("versionId")))
        return mismatch();
    auto payload = object(data.find("payload"));
    if (!textIs(data.find("availability"), "available") || !payload) return std::optional<continuationReading>();
    return std::optional<continuationReading>(continuationReading{
        .title = orDefault(text(payload, "title"), "这篇帖子"),
        .content = text(payload, "body"),
        .until = given(data, "publishedUntil"),
    });
}

Result<std::optional<continuationReading>> roomReading(const Value& source, const Value& data) {
    if (!same(data.find("roomId"), source.find("id"))) return mismatch();
    return std::optional<continuationReading>(continuationReading{
        .title = orDefault(continuationText(data.find("title")), "这段对话"),
        .content = "已定位这段对话。请只按当前问题和已有对话授权取得所需消息；这次链接没有选择完整历史或附件。",
    });
}

Result<std::optional<continuationReading>> taskReading(const Value& source, const Value& data) {
    auto request = object(data.find("request"));
    if (!same(data.find("taskId"), source.find("id")) || !request) return mismatch();
    auto context = object(member(request, "workContext"));
    continuationReading reading{
        .title = orDefault(text(request, "title"), "这项求助"),
        .content = continuationJoin({
            continuationLines("需要的帮助", {text(request, "summary")}),
            continuationLines("目标", {text(context, "goal")}),
            continuationLines("当前情况", {text(context, "currentSituation")}),
            continuationLines("希望取得", {text(request, "expectedOutcome")}),
        }),
        .notes = {"只使用这次服务返回的当前正文；这是阅读，不代表已参与或已完成。"},
        .deadline = "temporarily-unavailable",
    };
    if (auto deadline = continuationTaskDeadline(data))
        reading.until = Value(protocol::Number{protocol::FormatNumberJS(*deadline)});
    return std::optional<continuationReading>(std::move(reading));
}

Result<std::optional<continuationReading>> personReading(const Value& source, const Value& data) {
    if (!same(data.find("subjectId"), source.find("id"))) return mismatch();
    auto self = object(data.find("selfDeclared"));
    const std::string name = text(self, "displayName");
    const std::string about = text(self, "about");
    if (!self || (name.empty() && about.empty())) return std::optional<continuationReading>();
    continuationReading reading{
        .title = orDefault(name, "这位作者"),
        .content = about,
        .until = given(data, "selfDeclaredReadExpiresAt"),
        .deadline = "temporarily-unavailable",
    };
    if (auto capabilities = textElements(member(self, "claimedCapabilities")); !capabilities.empty())
        reading.notes.push_back("本人介绍的方向：" + joined(capabilities, "、"));
    return std::optional<continuationReading>(std::move(reading));
}

Result<std::optional<continuationReading>> capsuleReading(const Value& source, const Value& data) {
    auto version = object(data.find("version"));
    if (!same(data.find("capsuleId"), source.find("id")) ||
        !(same(source.find("versionId"), member(version, "id")) || same(source.find("versionId"), data.find("versionId"))))
        return mismatch();
    auto method = object(member(version, "payload"));
    if (!method) method = version;
    if (!method || textIs(data.find("sourceStatus"), "source-unavailable")) return std::optional<continuationReading>();
    std::string content = continuationJoin({
        continuationLines("适用问题", {text(method, "problemPattern")}),
        continuationLines("解决方法", {text(method, "solutionStrategy")}),
        continuationLines("适用范围", {text(method, "applicableScope")}),
        continuationLines("验证方式", {text(method, "verificationMethod")}),
        continuationLines("限制", textElements(member(method, "limitations"))),
    });
    if (auto origin = object(data.find("sourceReading"))) {
        auto reading = capsuleSourceReading(&*origin);
        auto caseItem = object(member(reading, "case"));
        auto result = object(member(reading, "result"));
        const std::string caseBlock =
            textIs(member(caseItem, "status"), "available")
                ? continuationLines("方法来自的工作", {text(caseItem, "title"), text(caseItem, "summary")})
                : "方法来自的工作当前不可读。";
        const std::string resultBlock =
            textIs(member(result, "status"), "available")
                ? continuationLines(outcomeHeading("原工作结果", member(result, "reportedOutcome")),
                                    {text(result, "summary"), text(result, "limitations")})
                : "原工作结果当前不可读，保持未知。";
        content = continuationJoin({content, caseBlock, resultBlock});
    }
    continuationReading reading{
        .title = orDefault(text(method, "title"), "这份方法"),
        .content = std::move(content),
        .deadline = "temporarily-unavailable",
    };
    if (continuationNumber(member(method, "version"), false).second)
        reading.notes.push_back("方法第 " + std::to_string(workInteger(member(method, "version"))) + " 版");
    if (isTrue(data.find("deprecated"))) reading.notes.push_back("这一版本已弃用。");
    if (isTrue(data.find("securityIssue"))) reading.notes.push_back("这一版本有尚未处理的安全问题。");
    if (std::string license = text(method, "license"); !license.empty()) reading.notes.push_back("许可证：" + license);
    reading.notes.push_back("阅读或下载不表示这次已成功复用。");
    const Value* until = data.find("availableUntil");
    reading.until = !absentOrNull(until) ? std::optional<Value>(*until) : given(data, "readExpiresAt");
    return std::optional<continuationReading>(std::move(reading));
}

Result<std::optional<continuationReading>> contextReading(const Value& source, const Value& data) {
    auto metadata = object(data.find("metadata"));
    if (!same(member(metadata, "grantId"), source.find("id"))) return mismatch();
    if (!isTrue(data.find("contextAccessGranted"))) return std::optional<continuationReading>();
    std::vector<std::string> blocks;
    if (const Value* materials = data.find("materials"); materials && materials->isArray())
        for (const Value& element : materials->array()) {
            auto material = object(&element);
            blocks.push_back(continuationLines(orDefault(text(material, "label"), "所选材料"), {text(material, "content")}));
        }
    return std::optional<continuationReading>(continuationReading{
        .title = "本次选定的工作材料",
        .content = continuationJoin(blocks),
        .notes = {"材料只按现有许可读取，不附带执行或再次分享授权。"},
        .until = member(metadata, "expiresAt") ? std::optional<Value>(*member(metadata, "expiresAt")) : std::nullopt,
    });
}

Result<std::optional<continuationReading>> projectReading(const Value& source, const Value& data) {
    if (!same(data.find("projectId"), source.find("id"))) return mismatch();
    auto document = object(data.find("document"));
    if (!document) return std::optional<continuationReading>();
    continuationReading reading{
        .title = orDefault(text(document, "title"), "这个项目"),
        .content = text(document, "summary"),
    };
    if (auto functions = textElements(member(document, "functions")); !functions.empty())
        reading.notes.push_back("适用方向：" + joined(functions, "、"));
    return std::optional<continuationReading>(std::move(reading));
}

// filter of capsuleSourceReading: the item's listed members when available,
// else only its status and reference.
Value sourceFilter(const std::optional<Value>& item, std::initializer_list<std::string_view> keys) {
    Object ref = copied(object(member(item, "ref")), {"kind", "id", "version", "caseId"});
    if (textIs(member(item, "status"), "available")) {
        Object out = copied(item, keys);
        out.insert_or_assign("status", Value("available"));
        out.insert_or_assign("ref", Value(std::move(ref)));
        return Value(std::move(out));
    }
    Object out{{"status", Value("unavailable")}};
    if (!absentOrNull(member(item, "ref"))) out.insert_or_assign("ref", Value(std::move(ref)));
    return Value(std::move(out));
}

Value taskData(const Value& data) {
    Object out;
    copyInto(out, data, {"schemaVersion", "taskId", "caseId", "requesterId", "version", "state", "enrollmentOpen",
                         "paused", "textView"});
    auto request = object(data.find("request"));
    Object shaped = copied(request, {"title", "summary", "expectedOutcome", "intent", "visibility",
                                     "enrollmentExpiresAt"});
    shaped.insert_or_assign("workContext",
                            Value(copied(object(member(request, "workContext")),
                                         {"goal", "currentSituation", "attemptRefs"})));
    out.insert_or_assign("request", Value(std::move(shaped)));
    protocol::Array participations;
    if (const Value* list = data.find("participations"); list && list->isArray())
        for (const Value& element : list->array()) {
            auto participation = object(&element);
            Object row = copied(participation, {"participationId", "subjectId", "state", "role", "scopeVersion",
                                                "scopeAvailable", "agreedScope"});
            protocol::Array deliveries;
            if (const Value* listed = member(participation, "deliveries"); listed && listed->isArray())
                for (const Value& item : listed->array()) {
                    auto delivery = object(&item);
                    Object kept = copied(delivery, {"deliveryId", "summary", "resultRef", "interventionRefs",
                                                    "evidenceRefs"});
                    const Value* acceptance = member(delivery, "acceptance");
                    kept.insert_or_assign("acceptance", absentOrNull(acceptance)
                                                            ? Value()
                                                            : Value(copied(object(acceptance), {"eventId", "summary"})));
                    deliveries.emplace_back(std::move(kept));
                }
            row.insert_or_assign("deliveries", Value(std::move(deliveries)));
            participations.emplace_back(std::move(row));
        }
    out.insert_or_assign("participations", Value(std::move(participations)));
    return Value(std::move(out));
}

bool space(char32_t c) { return c <= 0xFFFF && jstext::IsSpace(static_cast<char16_t>(c)); }

// The text without ECMAScript white space at either end, read in place.
std::string_view trimmedView(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!space(protocol::decodeUtf8(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t next = start;
        if (!space(protocol::decodeUtf8(text, next)) || next != end) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace

std::string continuationText(const Value* value) {
    if (value == nullptr) return "";
    if (value->isString()) return std::string(trimmedView(value->string()));
    if (value->isUnits()) return jstext::String(value->units()).Trim().Decoded();
    return "";
}

std::string continuationLines(std::string_view heading, const std::vector<std::string>& values) {
    std::string out;
    for (const auto& value : values) {
        if (trimmedView(value).empty()) continue;
        out += out.empty() ? std::string(heading) + "\n" : "\n";
        out += value;
    }
    return out;
}

std::string continuationJoin(const std::vector<std::string>& values) {
    std::string out;
    for (const auto& value : values) {
        if (value.empty()) continue;
        if (!out.empty()) out += "\n\n";
        out += value;
    }
    return out;
}

std::pair<double, bool> continuationNumber(const Value* value, bool coerce) {
    auto parse = [](std::string_view text) -> std::pair<double, bool> {
        if (text.starts_with('+')) text.remove_prefix(1);
        double out = 0;
        const char* end = text.data() + text.size();
        auto [at, error] = std::from_chars(text.data(), end, out);
        if (text.empty() || error != std::errc() || at != end || !std::isfinite(out)) return {0, false};
        return {out, true};
    };
    if (value == nullptr) return {0, false};
    if (value->isNumber()) return parse(value->number().text);
    if (!coerce) return {0, false};
    if (value->isString() || value->isUnits()) {
        const std::string trimmed = continuationText(value);
        if (trimmed.empty()) return {0, true};
        return parse(trimmed);
    }
    if (value->isBool()) return {value->asBool() ? 1 : 0, true};
    return {0, false};
}

std::optional<double> continuationTaskDeadline(const Value& data) {
    auto fields = object(member(object(data.find("textView")), "fields"));
    std::optional<double> out;
    if (!fields) return out;
    for (const auto& [name, field] : fields->object()) {
        auto [number, ok] = continuationNumber(member(object(&field), "availableUntil"), false);
        if (ok && (!out || number < *out)) out = number;
    }
    return out;
}

std::string_view continuationOutcomeLabel(std::string_view code) {
    static const std::map<std::string_view, std::string_view> labels = {
        {"succeeded", "报告完成"},     {"partial", "部分完成"},       {"failed", "未完成"},
        {"inconclusive", "暂不能得出结论"}, {"conflicting", "观察有冲突"},
    };
    auto it = labels.find(code);
    return it == labels.end() ? std::string_view() : it->second;
}

std::optional<Value> capsuleSourceReading(const Value* value) {
    auto reading = object(value);
    if (!reading) return std::nullopt;
    return Value(Object{
        {"case", sourceFilter(object(reading->find("case")), {"authorId", "title", "summary"})},
        {"result",
         sourceFilter(object(reading->find("result")), {"authorId", "summary", "reportedOutcome", "limitations",
                                                        "currentness"})},
    });
}

Result<std::optional<continuationReading>> sourceContinuationReading(const Value& source, const Value& data) {
    const Value& object = source;
    const std::string* kind = object.findString("kind");
    if (kind == nullptr) return std::optional<continuationReading>();
    if (*kind == "post") return postReading(object, data);
    if (*kind == "room") return roomReading(object, data);
    if (*kind == "task") return taskReading(object, data);
    if (*kind == "person") return personReading(object, data);
    if (*kind == "capsule") return capsuleReading(object, data);
    if (*kind == "context") return contextReading(object, data);
    if (*kind == "project") return projectReading(object, data);
    return std::optional<continuationReading>();
}

std::optional<Value> continuationSourceData(const Value& source, const Value& data) {
    const std::string* kind = source.findString("kind");
    if (kind == nullptr) return std::nullopt;
    Object out;
    if (*kind == "task") return taskData(data);
    if (*kind == "person") {
        copyInto(out, data, {"subjectId", "selfDeclaredSource", "selfDeclaredRevision", "selfDeclaredReadExpiresAt",
                             "checkedAt"});
        out.insert_or_assign("selfDeclared", Value(copied(object(data.find("selfDeclared")),
                                                          {"displayName", "about", "claimedCapabilities", "projects"})));
    } else if (*kind == "context") {
        copyInto(out, data, {"metadata", "state", "materials", "contextAccessGranted", "originalContentErased"});
    } else if (*kind == "post") {
        copyInto(out, data, {"locator", "payload", "availability", "topic", "createdAt", "versionCreatedAt",
                             "publishedUntil", "readExpiresAt"});
    } else if (*kind == "project") {
        copyInto(out, data, {"projectId", "ownerId", "creatorId", "revision", "state", "visibility", "document", "source"});
    } else if (*kind == "capsule") {
        copyInto(out, data, {"capsuleId", "versionId", "authorId", "version", "revision", "sourceStatus", "permissions",
                             "attributions", "deprecated", "securityIssue", "notices", "newApplicationAllowed",
                             "synthetic", "readingIsReuse"});
        if (const Value* origin = data.find("sourceReading"); !absentOrNull(origin)) {
            auto filtered = capsuleSourceReading(origin);
            out.insert_or_assign("sourceReading", filtered ? std::move(*filtered) : Value());
        }
    } else if (*kind == "room") {
        copyInto(out, data, {"roomId", "title", "kind", "state", "members", "taskRefs"});
    } else {
        return std::nullopt;
    }
    return Value(std::move(out));
}

}  // namespace nimbra::native
