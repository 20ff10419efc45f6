// The per-scope A2A journal file: reading, writing and changing one
// association under the data directory's lock.
#include "native/a2a/a2a_journal.h"

#include "native/a2a/a2a_codec.h"
#include "native/connection/connection.h"
#include "native/publicfetch/public_fetch.h"
#include "protocol/ordered.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

const Value* linksOf(const Value& journal) {
    const Value* links = journal.find("links");
    return links != nullptr && links->isArray() ? links : nullptr;
}

bool hasId(const Value& association, std::string_view id) {
    const Value* value = association.find("id");
    return value != nullptr && value->isString() && value->string() == id;
}

}  // namespace

Result<a2aJournal> a2aJournal::open(Store store, const a2aJournalScope& scope) {
    const std::string text = TRY(protocol::EncodeJS(scope));
    return a2aJournal(std::move(store), a2aHash(text));
}

Result<Value> a2aJournal::load(const std::string& directory) const {
    auto bytes = TRY(readFileLimited(joinPath(directory, fileName()), kA2aJournalBytes));
    if (!bytes) {
        Object empty;
        empty["version"] = 1;
        empty["scopeHash"] = scopeHash_;
        empty["links"] = Array{};
        return Value(std::move(empty));
    }
    if (bytes->size() > kA2aJournalBytes) return a2aFail("journal limit exceeded");
    if (!protocol::ValidUtf8(*bytes)) return a2aFail("journal changed or invalid UTF-8");
    auto journal = a2aDecodeJSON(*bytes);
    if (!journal || !journal->isObject()) return a2aFail("invalid journal");
    const Value* version = journal->find("version");
    const std::string* hash = journal->findString("scopeHash");
    const Value* links = linksOf(*journal);
    if (version == nullptr || a2aSafeInteger(*version) != std::pair<int64_t, bool>{1, true} || hash == nullptr ||
        *hash != scopeHash_ || links == nullptr || links->array().size() > kA2aJournalLinks)
        return a2aFail("invalid journal");
    return std::move(*journal);
}

Result<void> a2aJournal::save(const std::string& directory, const Value& journal) const {
    std::string text = TRY(a2aEncodeIndented(journal, "  "));
    if (text.size() + 1 > kA2aJournalBytes) return a2aFail("journal limit exceeded");
    text += '\n';
    return a2aWriteJournal(joinPath(directory, fileName()), text);
}

Result<Array> a2aJournal::list(const Context& ctx) const {
    Array links;
    TRY(store_.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        const Value journal = TRY(load(directory));
        links = linksOf(journal)->array();
        return {};
    }));
    return links;
}

Result<Value> a2aJournal::get(const Context& ctx, std::string_view id) const {
    const Array links = TRY(list(ctx));
    for (const auto& association : links)
        if (hasId(association, id)) return association;
    return a2aFail("association not found in this scope");
}

Result<Value> a2aJournal::change(const Context& ctx, std::string_view id, int64_t expected, const Check& check,
                                 const Update& update) const {
    Value written;
    TRY(store_.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        if (check) TRY(check(directory));
        Value journal = TRY(load(directory));
        Array links = linksOf(journal)->array();
        std::optional<std::size_t> at;
        for (std::size_t i = 0; i < links.size() && !at; ++i)
            if (hasId(links[i], id)) at = i;
        const int64_t stored = at ? a2aSafeInteger(links[*at].find("revision") ? *links[*at].find("revision")
                                                                               : Value())
                                        .first
                                  : 0;
        if (stored != expected) return a2aFail("association changed; refresh before retrying");
        auto updated = TRY(update(at ? &links[*at] : nullptr));
        std::optional<Value> result = updated ? a2aObject(*updated) : std::nullopt;
        if (!result || !hasId(*result, id)) return a2aFail("invalid journal update");
        result->object()["revision"] = Value(static_cast<long long>(expected + 1));
        if (at) {
            links[*at] = *result;
        } else {
            if (links.size() >= kA2aJournalLinks) return a2aFail("journal full");
            const Value* attempt = result->find("attemptId");
            if (attempt != nullptr && !attempt->isNull()) {
                const Value* caseId = result->find("caseId");
                for (const auto& other : links) {
                    const Value* otherAttempt = other.find("attemptId");
                    const Value* otherCase = other.find("caseId");
                    if (otherAttempt != nullptr && !a2aLocallyAbandoned(other) && connectionEqual(*otherAttempt, *attempt) &&
                        connectionEqual(otherCase ? *otherCase : Value(), caseId ? *caseId : Value()))
                        return a2aFail("Attempt already dispatched");
                }
            }
            links.push_back(*result);
        }
        journal.object()["links"] = std::move(links);
        TRY(save(directory, journal));
        written = std::move(*result);
        return {};
    }));
    return written;
}

Result<void> a2aWriteJournal(const std::string& path, std::string_view bytes) {
    return writeFileAtomic(path, bytes, ".nimbra-a2a-");
}

}  // namespace nimbra::native
