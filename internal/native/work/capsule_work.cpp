// The capsule work component: its closed state, the lease-checked remote
// call, the owner fingerprint and the guarded record and index writes.
#include "native/work/capsule_work.h"

#include <array>
#include <set>

#include "native/work/work_values.h"

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::OrderedObject;
using protocol::Value;

namespace {

constexpr std::string_view kPrefix = "native-capsule-work:";
constexpr std::size_t kIndexLimit = 64;

// The members of a record in the order they are written; any others follow.
constexpr std::array<std::string_view, 13> kRecordMembers = {
    "handle",     "subjectId", "owner",   "state", "action",    "payloadJson", "payloadHash",
    "consentRequestId", "visibility", "viewers", "title", "expiresAt", "receipt",
};

bool textIs(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}

}  // namespace

Value capsuleWorkInOrder(const Value& record) {
    OrderedObject out;
    for (std::string_view name : kRecordMembers)
        if (const Value* value = record.find(name)) out.set(std::string(name), *value);
    const auto copyRest = [&](const Object& members) {
        for (const auto& [name, value] : members)
            if (!out.contains(name)) out.set(name, value);
    };
    if (record.isObject()) copyRest(record.object());
    if (record.isOrdered()) copyRest(record.ordered().values());
    return Value(std::move(out));
}

std::string capsuleWorkOwner(const nativeIdentityLease& lease) {
    const Value fingerprint(Array{Value(lease.scope.Endpoint), Value(lease.scope.Owner),
                                  Value(lease.connection.bindingID),
                                  Value(static_cast<int64_t>(lease.connection.generation))});
    return protocol::Encode(fingerprint).value_or("");
}

std::string capsuleWorkKey(const nativeIdentityLease& lease, std::string_view handle) {
    std::string key(kPrefix);
    key.append(lease.scope.Endpoint).append(":").append(lease.scope.Owner).append(":").append(handle);
    return key;
}

std::string_view capsuleWorkTitle(std::string_view action) {
    if (action == "publish") return "方法保存";
    if (action == "apply") return "实际应用";
    if (action == "reverify") return "再次验证";
    if (action == "reference") return "方法引用";
    return {};
}

void NativeCapsuleWork::Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
}

Result<void> NativeCapsuleWork::open() const {
    std::lock_guard lock(mu_);
    if (closed_ || !runtime_) return fail("native_runtime_closed", 409);
    return {};
}

Result<identityLeaseHandle> NativeCapsuleWork::begin(const Context& ctx) const {
    TRY(open());
    return runtime_->identityLease(ctx, true);
}

Result<void> NativeCapsuleWork::check(const Context& ctx, const nativeIdentityLease& lease) const {
    TRY(open());
    return lease.check(ctx);
}

Result<Value> NativeCapsuleWork::read(const Context& ctx, const nativeIdentityLease& lease, std::string_view path,
                                      Value body) const {
    // The lease's call re-checks the lease before and after the request.
    TRY(open());
    auto answer = lease.call(ctx, path, std::optional<Value>(std::move(body)), false);
    TRY(open());
    return answer;
}

Result<Value> NativeCapsuleWork::load(const Context& ctx, const nativeIdentityLease& lease, std::string_view handle,
                                      bool readOnly) const {
    auto stored = TRY(lease.readAny(ctx, capsuleWorkKey(lease, handle)));
    if (!stored || !stored->isObject() || !textIs(stored->find("subjectId"), lease.scope.Owner))
        return fail("capsule_work_unavailable", 409);
    if (!readOnly && !textIs(stored->find("owner"), capsuleWorkOwner(lease)))
        return fail("capsule_work_identity_changed", 409);
    TRY(check(ctx, lease));
    return std::move(*stored);
}

Result<void> NativeCapsuleWork::save(const Context& ctx, const nativeIdentityLease& lease, const Value& record) const {
    TRY(open());
    const std::string* handle = record.findString("handle");
    return lease.updateAny(ctx, capsuleWorkKey(lease, handle ? *handle : std::string()),
                           [&](std::optional<Value> stored) -> Result<Value> {
                               if (!stored) return capsuleWorkInOrder(record);
                               if (!stored->isObject()) return fail("native_record_invalid", 409);
                               if (!workEqual(stored->find("payloadJson"), record.find("payloadJson")) ||
                                   !workEqual(stored->find("payloadHash"), record.find("payloadHash")))
                                   return fail("capsule_work_original_changed", 409);
                               if (textIs(stored->find("state"), "acknowledged") &&
                                   !textIs(record.find("state"), "acknowledged"))
                                   return capsuleWorkInOrder(*stored);
                               return capsuleWorkInOrder(record);
                           });
}

Result<void> NativeCapsuleWork::remember(const Context& ctx, const nativeIdentityLease& lease,
                                         std::string_view handle) const {
    TRY(open());
    return lease.updateAny(ctx, capsuleWorkKey(lease, "index"), [&](std::optional<Value> stored) -> Result<Value> {
        Array listed;
        if (stored && stored->isArray()) listed = std::move(stored->array());
        listed.emplace_back(std::string(handle));
        Array kept;
        std::set<std::string, std::less<>> seen;
        for (Value& entry : listed)
            if (seen.insert(entry.isString() ? entry.string() : std::string()).second) kept.push_back(std::move(entry));
        if (kept.size() > kIndexLimit) kept.erase(kept.begin(), kept.end() - kIndexLimit);
        return Value(std::move(kept));
    });
}

Result<void> NativeCapsuleWork::pages(const Context& ctx, const nativeIdentityLease& lease, std::string_view path,
                                      Object body,
                                      const std::function<Result<bool>(const Value& answer)>& page) const {
    std::set<std::string, std::less<>> sent;
    for (;;) {
        const Value answer = TRY(read(ctx, lease, path, Value(body)));
        if (TRY(page(answer))) return {};
        const Value* next = answer.find("nextAfter");
        if (next == nullptr || next->isNull()) return {};
        // A cursor already sent would only give the same pages again.
        if (!sent.insert(protocol::Encode(*next).value_or("")).second) return {};
        body.insert_or_assign("after", *next);
    }
}

}  // namespace nimbra::native
