// The PackUse journal of one owner and endpoint as the PackUse operations
// read and change it: the use identity, the journal's state, its guarded
// changes, the PackUse receipt and the re-check of a journalled entry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "native/a2a/a2a_codec.h"
#include "native/worker/worker_host.h"
#include "protocol/ordered.h"

namespace nimbra::native::workeruse {

using protocol::Array;
using protocol::Value;

inline constexpr std::string_view kEventsPath = "/v2/builders/pack-uses/events";

inline bool isText(const Value* value, std::string_view text) {
    return value != nullptr && value->isString() && value->string() == text;
}
inline bool present(const Value* value) { return value != nullptr && !value->isNull(); }
inline bool same(const Value* a, const Value* b) { return a != nullptr && b != nullptr && *a == *b; }

// Two entries are the same use when operation, hash and type agree.
inline bool workerSameUse(const Value* a, const Value* b) {
    if (a == nullptr || b == nullptr || !a->isAnyObject() || !b->isAnyObject()) return false;
    return same(a->find("operationId"), b->find("operationId")) &&
           same(a->find("payloadHash"), b->find("payloadHash")) && same(a->find("type"), b->find("type"));
}

inline Result<Value> workerUseState(const std::optional<Value>& value) {
    if (!value) {
        protocol::OrderedObject journal;
        journal.set("active", Value());
        journal.set("stopped", Value(Array{}));
        return Value(std::move(journal));
    }
    const Value* stopped = value->isOrdered() ? value->find("stopped") : nullptr;
    if (stopped == nullptr || !stopped->isArray()) return workerFail("invalid original PackUse journal");
    return *value;
}

// A deep copy keeping member order.
inline Value workerClone(const Value& value) {
    auto text = protocol::EncodeJSValue(value);
    if (!text) return value;
    auto copy = protocol::DecodeOrdered(*text);
    return copy ? std::move(*copy) : value;
}

inline std::string canonical(const Value& value) { return protocol::EncodeJSValue(value).value_or(std::string()); }

inline Value receiptWith(const Value& receipt, std::string_view reason) {
    Value copy = *a2aClone(receipt);
    copy.object()["reason"] = std::string(reason);
    return copy;
}

// The journal, its guarded changes and the receipt, for one operation of
// the host.
struct useJournal {
    NativeWorkerHost& host;
    const Context& ctx;
    const nativeIdentityLease& lease;

    Result<Value> load() const {
        return workerUseState(TRY(host.workerRead(ctx, lease, host.useKey(lease))));
    }
    Result<Value> replace(const Value& expected, const Value& next) const {
        TRY(host.workerUpdate(ctx, lease, host.useKey(lease), [&](std::optional<Value> current) -> Result<Value> {
            Value journal = TRY(workerUseState(current));
            const Value* active = journal.find("active");
            if (!workerSameUse(active, &expected) || canonical(*active) != canonical(expected))
                return workerFail("original PackUse stopped or changed");
            journal.ordered().set("active", next);
            return journal;
        }));
        return next;
    }
    Result<Value> patch(const Value& expected, std::initializer_list<std::pair<std::string_view, Value>> members) const {
        Value next = workerClone(expected);
        for (const auto& [name, value] : members) next.ordered().set(std::string(name), value);
        return replace(expected, next);
    }
    Result<void> clear(const Value& entry) const {
        TRY(host.workerUpdate(ctx, lease, host.useKey(lease), [&](std::optional<Value> current) -> Result<Value> {
            Value journal = TRY(workerUseState(current));
            if (workerSameUse(journal.find("active"), &entry)) journal.ordered().set("active", Value());
            Array kept;
            for (const Value& stopped : journal.find("stopped")->array())
                if (!workerSameUse(&stopped, &entry)) kept.push_back(stopped);
            journal.ordered().set("stopped", Value(std::move(kept)));
            return journal;
        }));
        return {};
    }
    Result<Value> receipt(const Value& use) const {
        protocol::OrderedObject body;
        body.set("operationId", use.find("operationId") ? *use.find("operationId") : Value());
        body.set("payloadHash", use.find("payloadHash") ? *use.find("payloadHash") : Value());
        const Value answer =
            TRY(lease.call(ctx, "/v2/builders/pack-uses/receipt", Value(std::move(body)), false));
        const Value* state = answer.find("state");
        const Value* hash = answer.find("payloadHash");
        const Value* confirmed = answer.find("currentReadPermissionConfirmed");
        const bool accepted = same(answer.find("operationId"), use.find("operationId")) &&
                              (isText(state, "acknowledged") || isText(state, "absent")) &&
                              (!present(hash) || same(hash, use.find("payloadHash"))) && confirmed != nullptr &&
                              confirmed->isBool() && !confirmed->asBool();
        if (!accepted) return workerFail("original PackUse receipt mismatch or conflict");
        return answer;
    }
    // The first entry of active, then stopped, of the operation.
    Result<std::optional<Value>> find(const Value* operationId) const {
        const Value journal = TRY(load());
        const Value* active = journal.find("active");
        if (present(active) && same(active->find("operationId"), operationId)) return std::optional<Value>(*active);
        for (const Value& stopped : journal.find("stopped")->array())
            if (same(stopped.find("operationId"), operationId)) return std::optional<Value>(stopped);
        return std::optional<Value>();
    }
};

// The Consent deadline of a journalled entry (0 when none is recorded), after
// every rule of its content, scope and consent was checked again.
Result<int64_t> workerOriginalUse(const nativeIdentityLease& lease, std::string_view endpoint, const Value& entry);

}  // namespace nimbra::native::workeruse
