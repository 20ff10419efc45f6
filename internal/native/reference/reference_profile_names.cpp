// Display names of known identities: one authenticated history read per
// identity under the identity lease, at most four in flight.
#include <re2/re2.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include "native/runtime/runtime.h"

namespace nimbra::native {

using protocol::Value;

namespace {

constexpr std::size_t kMaxProfileNames = 20;
constexpr std::size_t kProfileNameBatch = 4;

bool identityNumber(const std::string& text) {
    static const RE2 pattern("XQID[0-9A-Z]{28}");
    return RE2::FullMatch(text, pattern);
}

// The row of one identity: its trimmed display name, or its failure's code.
Value profileNameRow(const Context& ctx, const nativeIdentityLease& lease, const std::string& subject) {
    protocol::OrderedObject row;
    row.set("subjectId", Value(subject));
    row.set("displayName", Value(nullptr));
    protocol::OrderedObject query;
    query.set("subjectId", Value(subject));
    query.set("limit", Value(1));
    auto answer = lease.call(ctx, "/v1/history/query", Value(std::move(query)), false);
    if (!answer) {
        row.set("error", Value(runtimeErrorCode(answer.error())));
        return Value(std::move(row));
    }
    const Value* declared = answer->find("selfDeclared");
    const std::string* name = declared != nullptr ? declared->findString("displayName") : nullptr;
    if (name != nullptr) {
        std::string_view trimmed = protocol::TrimScriptSpace(*name);
        if (!trimmed.empty()) row.set("displayName", Value(std::string(trimmed)));
    }
    if (const Value* expires = answer->find("selfDeclaredReadExpiresAt"))
        row.set("readExpiresAt", *expires);
    return Value(std::move(row));
}

}  // namespace

Result<Value> Runtime::ReadProfileNames(const Context& ctx, const std::vector<std::string>& subjects) {
    if (subjects.size() > kMaxProfileNames) return fail("profile_names_input_invalid", 400);
    std::vector<std::string> unique;
    std::unordered_set<std::string> seen;
    for (const std::string& subject : subjects) {
        if (!identityNumber(subject)) return fail("profile_names_input_invalid", 400);
        if (seen.insert(subject).second) unique.push_back(subject);
    }
    // The reads are authenticated calls: a lease taken before the session
    // exists would be broken by the handshake of the first read, so the
    // session is restored first (an empty list needs none). The lease itself
    // requires no session: one that ends during the reads shows as a changed
    // session binding, not as a changed selection.
    if (!unique.empty()) TRY(Restore(ctx));
    auto held = TRY(identityLease(ctx, false));
    const Context& opCtx = held.operation.context();
    std::vector<Value> rows(unique.size());
    for (std::size_t start = 0; start < unique.size(); start += kProfileNameBatch) {
        const std::size_t end = std::min(unique.size(), start + kProfileNameBatch);
        std::vector<std::jthread> batch;
        batch.reserve(end - start);
        for (std::size_t i = start; i < end; ++i)
            batch.emplace_back([&, i] { rows[i] = profileNameRow(opCtx, held.lease, unique[i]); });
        // Leaving the scope joins every read of the batch before the next starts.
    }
    TRY(held.lease.check(opCtx));
    return Value(protocol::Object{{"items", Value(protocol::Array(std::make_move_iterator(rows.begin()),
                                                                  std::make_move_iterator(rows.end())))}});
}

}  // namespace nimbra::native
