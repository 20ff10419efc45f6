// The archive status answer and archive document checks.
#include "native/upload/upload_archive.h"

#include "native/connection/connection.h"
#include "native/history/history_store.h"

namespace nimbra::native {

using protocol::Value;

namespace {

fault::Error mismatch() { return fault::Error("archive_sync_receipt_mismatch", 409); }

bool sameText(const Value& answer, std::string_view key, const Cell& cell) {
    const Value* v = answer.find(key);
    const std::string* expected = std::get_if<std::string>(&cell);
    return v != nullptr && v->isString() && expected != nullptr && v->string() == *expected;
}

}  // namespace

Result<void> archiveUploadDocument(const Value& document, const Row& job, bool ready) {
    if (!document.isAnyObject() || !sameText(document, "id", column(job, "id")) ||
        !sameText(document, "originSubjectId", column(job, "owner_id")))
        return std::unexpected(mismatch());
    const std::string* visibility = document.findString("visibility");
    if (visibility == nullptr || *visibility != "Private") return std::unexpected(mismatch());
    const Value* selection = document.find("selection");
    auto expected = protocol::Parse(text(column(job, "selection_json")));
    if (selection == nullptr || !expected || !connectionEqual(*selection, *expected)) return std::unexpected(mismatch());
    const std::string* title = document.findString("title");
    if (title == nullptr || protocol::TrimScriptSpace(*title) != protocol::TrimScriptSpace(text(column(job, "title"))))
        return std::unexpected(mismatch());
    if (!ready) return {};
    const std::string* state = document.findString("state");
    const Value* count = document.find("chunkCount");
    if (state == nullptr || *state != "ready" || count == nullptr || !connectionSafeInteger(*count) ||
        count->number().text != std::to_string(integer(column(job, "chunk_count"))))
        return std::unexpected(mismatch());
    return {};
}

Result<std::set<int64_t>> archiveUploadStatus(const Value& answer, const Row& job) {
    if (!answer.isAnyObject() || !sameText(answer, "id", column(job, "id"))) return std::unexpected(mismatch());
    const std::string* state = answer.findString("state");
    if (state == nullptr ||
        (*state != "absent" && *state != "uploading" && *state != "ready" && *state != "deleted" &&
         *state != "expired"))
        return std::unexpected(mismatch());
    const Value* list = answer.find("storedSequences");
    if (list == nullptr || !list->isArray()) return std::unexpected(mismatch());
    const int64_t count = integer(column(job, "chunk_count"));
    std::set<int64_t> stored;
    for (const Value& entry : list->array()) {
        if (!connectionSafeInteger(entry)) return std::unexpected(mismatch());
        const int64_t sequence = integer(entry);
        if (sequence < 0 || sequence >= count || !stored.insert(sequence).second) return std::unexpected(mismatch());
    }
    if (*state == "uploading" || *state == "ready") {
        const Value* archive = answer.find("archive");
        if (archive == nullptr) return std::unexpected(mismatch());
        TRY(archiveUploadDocument(*archive, job, *state == "ready"));
    } else if (!stored.empty()) {
        return std::unexpected(mismatch());
    }
    return stored;
}

}  // namespace nimbra::native
