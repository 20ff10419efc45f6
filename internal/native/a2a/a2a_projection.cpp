// Projection of peer answers and the bounded peer snapshot.
#include "native/a2a/a2a_projection.h"

#include <set>

#include "native/a2a/a2a_codec.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::size_t kMaxResponseBytes = 1'048'576;
constexpr std::size_t kMaxArtifacts = 64;
constexpr std::size_t kMaxParts = 64;

const std::vector<std::string_view> kTaskStates = {"UNSPECIFIED", "SUBMITTED", "WORKING",  "COMPLETED",    "FAILED",
                                                   "CANCELED",    "INPUT_REQUIRED", "REJECTED", "AUTH_REQUIRED"};
const std::vector<std::string_view> kRoles = {"UNSPECIFIED", "USER", "AGENT"};

// A member that is present and not null.
const Value* member(const Value& object, std::string_view name) {
    if (!object.isAnyObject()) return nullptr;
    const Value* value = object.find(name);
    return value == nullptr || value->isNull() ? nullptr : value;
}

// The first name, else the snake-case one when the first is absent.
const Value* member(const Value& object, std::string_view name, std::string_view snake) {
    const Value* value = member(object, name);
    return value != nullptr ? value : member(object, snake);
}

void nonEmptyText(OrderedObject& out, std::string_view key, const Value* value) {
    if (value == nullptr) return;
    std::string text = a2aJSString(*value);
    if (!text.empty()) out.set(std::string(key), std::move(text));
}

void projectedList(OrderedObject& out, std::string_view key, const Value* value, std::string_view kind) {
    if (value == nullptr || !value->isArray() || value->array().empty()) return;
    Array items;
    for (const auto& item : value->array()) items.push_back(a2aProjection(kind, item));
    out.set(std::string(key), std::move(items));
}

void textList(OrderedObject& out, std::string_view key, const Value* value) {
    if (value == nullptr || !value->isArray() || value->array().empty()) return;
    Array items;
    for (const auto& item : value->array()) items.push_back(item.isNull() ? std::string("null") : a2aJSString(item));
    out.set(std::string(key), std::move(items));
}

void metadata(OrderedObject& out, const Value& object) {
    if (const Value* value = member(object, "metadata"); value != nullptr && value->isAnyObject())
        out.set("metadata", *value);
}

std::string standardBase64(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

OrderedObject projectPart(const Value& object) {
    OrderedObject out;
    for (std::string_view content : {"text", "raw", "url", "data"}) {
        const Value* value = member(object, content);
        if (value == nullptr) continue;
        if (content == "raw") out.set("raw", standardBase64(a2aBase64(a2aJSString(*value))));
        else if (content == "data") out.set("data", *value);
        else out.set(std::string(content), a2aJSString(*value));
        break;
    }
    metadata(out, object);
    nonEmptyText(out, "filename", member(object, "filename"));
    nonEmptyText(out, "mediaType", member(object, "mediaType", "media_type"));
    return out;
}

OrderedObject projectMessage(const Value& object) {
    OrderedObject out;
    nonEmptyText(out, "messageId", member(object, "messageId", "message_id"));
    nonEmptyText(out, "contextId", member(object, "contextId", "context_id"));
    nonEmptyText(out, "taskId", member(object, "taskId", "task_id"));
    if (std::string role = a2aEnum(member(object, "role"), "ROLE_", kRoles); role != "ROLE_UNSPECIFIED")
        out.set("role", std::move(role));
    projectedList(out, "parts", member(object, "parts"), "part");
    metadata(out, object);
    textList(out, "extensions", member(object, "extensions"));
    textList(out, "referenceTaskIds", member(object, "referenceTaskIds", "reference_task_ids"));
    return out;
}

std::string hashOf(const Value& value) {
    auto text = protocol::EncodeJSValue(value);
    return a2aHash(text ? *text : std::string());
}

std::string textOrEmpty(const Value* value) { return value != nullptr && value->isString() ? value->string() : ""; }

// The snapshot word of a projected status, or empty.
std::string stateWord(const Value* status) {
    const Value* state = status != nullptr ? status->find("state") : nullptr;
    if (state == nullptr || !state->isString()) return {};
    static const std::vector<std::pair<std::string_view, std::string_view>> kWords = {
        {"TASK_STATE_SUBMITTED", "submitted"}, {"TASK_STATE_WORKING", "working"},
        {"TASK_STATE_COMPLETED", "completed"}, {"TASK_STATE_FAILED", "failed"},
        {"TASK_STATE_CANCELED", "canceled"},   {"TASK_STATE_INPUT_REQUIRED", "input-required"},
        {"TASK_STATE_REJECTED", "rejected"},   {"TASK_STATE_AUTH_REQUIRED", "auth-required"}};
    for (const auto& [name, word] : kWords)
        if (state->string() == name) return std::string(word);
    return {};
}

bool terminal(std::string_view word) {
    return word == "completed" || word == "failed" || word == "canceled" || word == "rejected";
}

Result<Value> partSummary(const Value& part) {
    Object summary;
    std::string content;
    std::string kind;
    for (std::string_view name : {"text", "raw", "url", "data"}) {
        const Value* value = member(part, name);
        if (value == nullptr) continue;
        kind = std::string(name);
        if (name == "raw") content = a2aBase64(a2aJSString(*value));
        else if (name == "data") content = value->isString() ? value->string() : protocol::EncodeJSValue(*value).value_or("");
        else content = a2aJSString(*value);
        break;
    }
    if (kind.empty()) return a2aFail("unsupported artifact part");
    summary["kind"] = kind;
    summary["mediaType"] = a2aSlice(textOrEmpty(part.find("mediaType")), 160);
    summary["bytes"] = Value(static_cast<long long>(content.size()));
    summary["sha256"] = a2aHash(content);
    if (kind == "text") summary["text"] = a2aSlice(content, 1200);
    if (kind == "url") {
        summary["referenceHash"] = a2aHash(content);
        summary["downloaded"] = false;
    }
    return Value(std::move(summary));
}

}  // namespace

std::string a2aEnum(const Value* value, std::string_view prefix, const std::vector<std::string_view>& names) {
    if (value == nullptr || value->isNull()) return std::string(prefix) + std::string(names.front());
    if (value->isNumber()) {
        auto [n, ok] = a2aSafeInteger(*value);
        if (ok && n >= 0 && static_cast<std::size_t>(n) < names.size())
            return std::string(prefix) + std::string(names[static_cast<std::size_t>(n)]);
        return "UNRECOGNIZED";
    }
    if (value->isString())
        for (auto name : names)
            if (value->string() == std::string(prefix) + std::string(name)) return value->string();
    return "UNRECOGNIZED";
}

std::string a2aBase64(std::string_view text) {
    text = text.substr(0, text.find('='));
    std::string kept;
    for (char c : text) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/')
            kept.push_back(c);
    }
    if (kept.size() % 4 == 1) kept.pop_back();
    auto value = [](char c) -> unsigned {
        if (c >= 'A' && c <= 'Z') return static_cast<unsigned>(c - 'A');
        if (c >= 'a' && c <= 'z') return static_cast<unsigned>(c - 'a' + 26);
        if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0' + 52);
        return c == '+' ? 62u : 63u;
    };
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : kept) {
        buffer = (buffer << 6) | value(c);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

Value a2aSlice(std::string_view text, std::size_t count) {
    // Walks the UTF-8 once; only a text with an ill-formed byte (which counts
    // as one U+FFFD) goes through UTF-16.
    std::size_t units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t at = i;
        const char32_t cp = protocol::decodeUtf8(text, i);
        if (cp == 0xFFFD && i - at == 1 && static_cast<unsigned char>(text[at]) >= 0x80) {
            std::u16string all = protocol::toUtf16(text);
            if (all.size() > count) all.resize(count);
            if (!all.empty() && all.back() >= 0xD800 && all.back() <= 0xDBFF) {
                const char16_t high = all.back();
                all.pop_back();
                return Value(protocol::Raw{a2aSurrogateTail(protocol::fromUtf16(all), high)});
            }
            return protocol::fromUtf16(all);
        }
        const std::size_t width = cp >= 0x10000 ? 2 : 1;
        if (units + width > count) {
            if (units + 1 == count) {  // only the high half of the pair fits
                const auto high = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
                return Value(protocol::Raw{a2aSurrogateTail(text.substr(0, at), high)});
            }
            return std::string(text.substr(0, at));
        }
        units += width;
    }
    return std::string(text);
}

Value a2aText(const Value& parts) {
    if (!parts.isArray()) return std::string();
    std::string joined;
    bool first = true;
    for (const auto& part : parts.array()) {
        const Value* text = member(part, "text");
        if (text == nullptr) continue;
        if (!first) joined += '\n';
        first = false;
        joined += text->isString() ? text->string() : std::string();
    }
    return a2aSlice(joined, 1200);
}

Value a2aProjection(std::string_view kind, const Value& value) {
    OrderedObject out;
    if (kind == "task") {
        nonEmptyText(out, "id", member(value, "id"));
        nonEmptyText(out, "contextId", member(value, "contextId", "context_id"));
        if (const Value* status = member(value, "status")) out.set("status", a2aProjection("status", *status));
        projectedList(out, "artifacts", member(value, "artifacts"), "artifact");
        projectedList(out, "history", member(value, "history"), "message");
        metadata(out, value);
    } else if (kind == "status") {
        if (std::string state = a2aEnum(member(value, "state"), "TASK_STATE_", kTaskStates);
            state != "TASK_STATE_UNSPECIFIED")
            out.set("state", std::move(state));
        if (const Value* message = member(value, "message")) out.set("message", a2aProjection("message", *message));
        if (const Value* timestamp = member(value, "timestamp")) out.set("timestamp", a2aJSString(*timestamp));
    } else if (kind == "message") {
        out = projectMessage(value);
    } else if (kind == "artifact") {
        nonEmptyText(out, "artifactId", member(value, "artifactId", "artifact_id"));
        nonEmptyText(out, "name", member(value, "name"));
        nonEmptyText(out, "description", member(value, "description"));
        projectedList(out, "parts", member(value, "parts"), "part");
        metadata(out, value);
        textList(out, "extensions", member(value, "extensions"));
    } else if (kind == "part") {
        out = projectPart(value);
    }
    return Value(std::move(out));
}

Result<Value> a2aSnapshot(const Value& answer, const Value* previous) {
    const bool task = answer.isAnyObject() && answer.find("id") != nullptr;
    const Value projection = a2aProjection(task ? "task" : "message", answer);
    auto encoded = protocol::EncodeJSValue(projection);
    if (!encoded || encoded->size() > kMaxResponseBytes) return a2aFail("response exceeds profile limit");
    const std::string responseHash = a2aHash(*encoded);

    const Value* before = previous != nullptr && previous->isAnyObject() ? previous : nullptr;
    const std::string previousContext = before ? textOrEmpty(before->find("contextId")) : "";
    const std::string previousTask = before ? textOrEmpty(before->find("taskId")) : "";
    std::string context = textOrEmpty(projection.find("contextId"));
    if (!task && context.empty()) context = previousContext;
    if ((task && !a2aIdentifier(context)) || (!task && !context.empty() && !a2aIdentifier(context)) ||
        (!previousContext.empty() && previousContext != context))
        return a2aFail("peer context changed or invalid");

    Object snapshot;
    snapshot["contextId"] = context;
    snapshot["responseHash"] = responseHash;
    snapshot["verification"] = "peer-reported";
    snapshot["goalCompletion"] = "unconfirmed";
    snapshot["output"] = projection;

    if (!task) {
        const std::string messageId = textOrEmpty(projection.find("messageId"));
        std::string taskId = textOrEmpty(projection.find("taskId"));
        if (!a2aIdentifier(messageId) || (!taskId.empty() && !a2aIdentifier(taskId)) ||
            (!taskId.empty() && !previousTask.empty() && previousTask != taskId))
            return a2aFail("peer message association changed or invalid");
        if (taskId.empty()) taskId = previousTask;
        const std::string previousState = before ? textOrEmpty(before->find("state")) : "";
        snapshot["kind"] = "message";
        snapshot["messageId"] = messageId;
        snapshot["state"] = !taskId.empty() && !previousState.empty() ? previousState : "message-only";
        snapshot["artifacts"] = Array{};
        snapshot["text"] = a2aText(projection.find("parts") ? *projection.find("parts") : Value());
        if (!taskId.empty()) snapshot["taskId"] = taskId;
        return Value(std::move(snapshot));
    }

    const std::string id = textOrEmpty(projection.find("id"));
    const Value* status = projection.find("status");
    const std::string word = stateWord(status);
    const std::string previousState = before ? textOrEmpty(before->find("state")) : "";
    if (!a2aIdentifier(id) || word.empty() || (!previousTask.empty() && previousTask != id) ||
        (terminal(previousState) && word != previousState))
        return a2aFail("peer task/state changed or invalid");

    Array artifacts;
    if (const Value* list = projection.find("artifacts")) {
        if (list->array().size() > kMaxArtifacts) return a2aFail("too many artifacts");
        std::set<std::string> seen;
        for (const auto& artifact : list->array()) {
            const std::string artifactId = textOrEmpty(artifact.find("artifactId"));
            const Value* parts = artifact.find("parts");
            if (!a2aIdentifier(artifactId) || !seen.insert(artifactId).second ||
                (parts != nullptr && parts->array().size() > kMaxParts))
                return a2aFail("invalid artifact");
            Array summaries;
            if (parts != nullptr)
                for (const auto& part : parts->array()) summaries.push_back(TRY(partSummary(part)));
            Object summary;
            summary["artifactId"] = artifactId;
            summary["name"] = a2aSlice(textOrEmpty(artifact.find("name")), 160);
            summary["objectHash"] = hashOf(artifact);
            summary["parts"] = std::move(summaries);
            artifacts.push_back(std::move(summary));
        }
    }
    const Value* message = status != nullptr ? status->find("message") : nullptr;
    const Value* parts = message != nullptr ? message->find("parts") : nullptr;
    snapshot["kind"] = "task";
    snapshot["taskId"] = id;
    snapshot["state"] = word;
    snapshot["artifacts"] = std::move(artifacts);
    snapshot["text"] = a2aText(parts != nullptr ? *parts : Value());
    return Value(std::move(snapshot));
}

}  // namespace nimbra::native
