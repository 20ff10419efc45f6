// The Worker host: configuration, admission, the Worker records and the Pack
// manifest check.
#include "native/worker/worker_host.h"

#include <set>

#include "native/a2a/a2a_codec.h"
#include "native/connection/connection_scope.h"
#include "native/contract/contract_schema.h"
#include "native/store/native_record.h"
#include "protocol/ordered.h"

namespace nimbra::embedded {
extern const std::string_view workerPacksSchemaDocument;
}

namespace nimbra::native {

using protocol::Array;
using protocol::Object;
using protocol::Value;

namespace {

// A record file this large or larger is refused.
constexpr std::size_t kWorkerRecordRead = 2'097'153;
// The largest encoding written: the file adds a line feed, so every record
// written stays readable.
constexpr std::size_t kWorkerRecordWrite = kWorkerRecordRead - 2;

std::string text(const Value* value) { return value != nullptr && value->isString() ? value->string() : ""; }

}  // namespace

fault::Error workerError(std::string_view sentence) { return a2aError(sentence); }

NativeWorkerHost::NativeWorkerHost(std::shared_ptr<Runtime> runtime, std::shared_ptr<NativeA2a> a2a, Array workers,
                                   std::function<std::chrono::system_clock::time_point()> now, WorkerPeerHooks peers)
    : runtime_(std::move(runtime)),
      a2a_(std::move(a2a)),
      workers_(std::move(workers)),
      now_(std::move(now)),
      peers_(std::move(peers)) {
    if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

NativeWorkerHost::~NativeWorkerHost() { Close(); }

Result<std::shared_ptr<NativeWorkerHost>> NewNativeWorkerHost(std::shared_ptr<Runtime> runtime,
                                                              const Value& workerPacks,
                                                              const std::optional<Value>& a2a, A2aOptions options,
                                                              WorkerPeerHooks peers) {
    return NewNativeWorkerHost(std::move(runtime), workerPacks, a2a, std::move(options),
                               WorkerPeerMaker([peers = std::move(peers)](const std::shared_ptr<NativeA2a>&) {
                                   return peers;
                               }));
}

Result<std::shared_ptr<NativeWorkerHost>> NewNativeWorkerHost(std::shared_ptr<Runtime> runtime,
                                                              const Value& workerPacks,
                                                              const std::optional<Value>& a2a, A2aOptions options,
                                                              WorkerPeerMaker peers) {
    if (!runtime) return workerFail("Worker Native runtime required");
    auto schema = protocol::Parse(embedded::workerPacksSchemaDocument, {.strict = true});
    if (!schema || !workerPacks.isAnyObject()) return workerFail("invalid configured Workers");
    auto section = protocol::Decoded(workerPacks);
    if (!section || !remoteChatValidate(*schema, *section)) return workerFail("invalid configured Workers");
    auto own = TRY(NewNativeA2a(runtime, a2a, options));
    std::set<std::string> seen;
    Array workers;
    for (const Value& worker : section->find("workers")->array()) {
        if (!seen.insert(text(worker.find("id"))).second) {
            own->Close();
            return workerFail("unique configured Worker IDs required");
        }
        if (!own->peer(text(worker.find("peerId")))) {
            own->Close();
            return workerFail("configured Worker peer required");
        }
        workers.push_back(*a2aObject(worker));
    }
    WorkerPeerHooks hooks = peers ? peers(own) : WorkerPeerHooks{};
    return std::make_shared<NativeWorkerHost>(std::move(runtime), std::move(own), std::move(workers),
                                              std::move(options.Now), std::move(hooks));
}

void NativeWorkerHost::Close() {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        closed_ = true;
    }
    lifecycle_.cancel();
    if (a2a_) a2a_->Close();
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return active_ == 0; });
    previews_.clear();
}

bool NativeWorkerHost::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

Array NativeWorkerHost::Workers() const {
    Array out;
    for (const Value& worker : workers_) out.push_back(*a2aClone(worker));
    return out;
}

std::optional<Value> NativeWorkerHost::worker(std::string_view id) const {
    for (const Value& worker : workers_)
        if (text(worker.find("id")) == id) return *a2aClone(worker);
    return std::nullopt;
}

const std::string& NativeWorkerHost::endpoint() const { return runtime_->config().endpoint; }

int64_t NativeWorkerHost::nowMillis() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now_().time_since_epoch()).count();
}

Result<std::unique_ptr<workerAdmission>> NativeWorkerHost::enter(const Context& ctx) { return admit(ctx, true); }
Result<std::unique_ptr<workerAdmission>> NativeWorkerHost::captureTool(const Context& ctx) {
    return admit(ctx, false);
}

Result<std::unique_ptr<workerAdmission>> NativeWorkerHost::admit(const Context& ctx, bool gated) {
    std::unique_ptr<workerAdmission> admission(new workerAdmission(this, gated));
    {
        std::lock_guard lock(mu_);
        if (closed_) return workerFail("Worker host closed");
        ++active_;
        admission->counted_ = true;
    }
    // From here on the admission's destructor undoes what was done.
    admission->operation_.emplace(TRY(runtime_->operation(ctx, true)));
    Context op = admission->operation_->context();
    admission->tie_ = lifecycle_.onCancel([op] { op.cancel(); });
    admission->tied_ = true;
    // A saved connection is restored first, so that the first Worker call
    // after a restart finds the session the person chose. One that cannot be
    // restored leaves the lease without a binding, which is refused below.
    if (auto selection = runtime_->connection().selection(op); selection && selection->permissionEnabled())
        (void)runtime_->Restore(op);
    admission->lease_.emplace(TRY(runtime_->identityLease(op, false)));
    const Context& leased = admission->lease_->operation.context();
    if (gated) {
        const uint64_t wake = leased.onCancel([this] {
            std::lock_guard lock(gateMu_);
            gateCv_.notify_all();
        });
        {
            std::unique_lock lock(gateMu_);
            gateCv_.wait(lock, [&] { return !gateHeld_ || leased.cancelled(); });
            if (!gateHeld_ && !leased.cancelled()) {
                gateHeld_ = true;
                admission->gateHeld_ = true;
            }
        }
        leased.removeCallback(wake);
        if (!admission->gateHeld_) return std::unexpected(contextError());
    }
    if (admission->lease_->lease.connection.bindingID.empty())
        return workerFail(gated ? "current Worker host connection required"
                                : "Worker host current connection required");
    if (gated) TRY(admission->lease_->lease.check(leased));
    return admission;
}

void NativeWorkerHost::release(workerAdmission& admission) {
    if (admission.gateHeld_) {
        {
            std::lock_guard lock(gateMu_);
            gateHeld_ = false;
        }
        gateCv_.notify_all();
        admission.gateHeld_ = false;
    }
    admission.lease_.reset();
    if (admission.tied_) {
        lifecycle_.removeCallback(admission.tie_);
        admission.tied_ = false;
    }
    admission.operation_.reset();
    if (admission.counted_) {
        std::lock_guard lock(mu_);
        --active_;
        admission.counted_ = false;
        idle_.notify_all();
    }
}

workerAdmission::~workerAdmission() { host_->release(*this); }

std::string NativeWorkerHost::associationsKey(const nativeIdentityLease& lease) const {
    const std::string& owner = lease.scope.Owner;
    return "native-worker-pack:" + endpoint() + ":" + owner + ":worker-pack-host-v2:" + endpoint() + ":" + owner;
}

std::string NativeWorkerHost::useKey(const nativeIdentityLease& lease) const {
    const std::string& owner = lease.scope.Owner;
    return "native-worker-pack:" + endpoint() + ":" + owner + ":worker-pack-operations:" + endpoint() + ":" + owner;
}

std::string NativeWorkerHost::resultAuthorizationKey(const nativeIdentityLease& lease,
                                                     std::string_view requestId) const {
    return "native-worker-pack:" + endpoint() + ":" + lease.scope.Owner + ":result-authorization:" +
           std::string(requestId);
}

namespace {

// The record of key inside the store's lock: nothing when absent.
Result<std::optional<Value>> readWorkerRecordWithin(const std::string& directory, std::string_view key) {
    auto bytes = TRY(readFileLimited(connectionRecordPath(directory, key), kWorkerRecordRead));
    if (!bytes) return std::optional<Value>();
    if (bytes->size() >= kWorkerRecordRead) return workerFail("Worker journal limit exceeded");
    return std::optional<Value>(TRY(protocol::DecodeOrdered(*bytes)));
}

}  // namespace

Result<std::optional<Value>> NativeWorkerHost::workerRead(const Context& ctx, const nativeIdentityLease& lease,
                                                          std::string_view key) const {
    TRY(lease.check(ctx));
    std::optional<Value> out;
    const Store& store = runtime_->store();
    TRY(store.With(ctx, Access::Read, [&](const std::string& directory) -> Result<void> {
        TRY(verifyChoiceWithin(store, directory, lease.scope));
        out = TRY(readWorkerRecordWithin(directory, key));
        return {};
    }));
    TRY(lease.check(ctx));
    return out;
}

Result<Value> NativeWorkerHost::workerUpdate(const Context& ctx, const nativeIdentityLease& lease,
                                             std::string_view key, const workerChange& change) const {
    TRY(lease.check(ctx));
    Value written;
    const Store& store = runtime_->store();
    TRY(store.With(ctx, Access::Write, [&](const std::string& directory) -> Result<void> {
        TRY(runtime_->checkOperation(lease.generation));
        TRY(verifyChoiceWithin(store, directory, lease.scope));
        auto current = TRY(readWorkerRecordWithin(directory, key));
        written = TRY(change(std::move(current)));
        const std::string encoded = TRY(protocol::Encode(written));
        if (encoded.size() > kWorkerRecordWrite) return fail("native_record_invalid", 409);
        return uploadNativeRecordWithin(directory, key, written);
    }));
    TRY(lease.check(ctx));
    return written;
}

namespace {

// The state of the association record and its associations member.
Result<Value> workerState(const std::optional<Value>& value) {
    if (!value) {
        protocol::OrderedObject state;
        state.set("associations", Value(protocol::OrderedObject()));
        return Value(std::move(state));
    }
    const Value* associations = value->isOrdered() ? value->find("associations") : nullptr;
    if (associations == nullptr || !associations->isOrdered()) return workerFail("invalid original Worker associations");
    return *value;
}

}  // namespace

Result<Value> NativeWorkerHost::workerSelected(const Context& ctx, const nativeIdentityLease& lease,
                                               std::string_view associationId) const {
    const Value state = TRY(workerState(TRY(workerRead(ctx, lease, associationsKey(lease)))));
    const Value* stored = state.find("associations")->find(associationId);
    auto row = stored != nullptr ? a2aObject(*stored) : std::nullopt;
    if (row) {
        const Value* owner = row->find("owner");
        if (text(row->find("associationId")) == associationId && owner != nullptr && owner->isAnyObject() &&
            owner->find("subjectId") != nullptr && owner->find("subjectId")->isString() &&
            text(owner->find("subjectId")) == lease.scope.Owner && owner->find("endpoint") != nullptr &&
            owner->find("endpoint")->isString() && text(owner->find("endpoint")) == endpoint())
            return *stored;
    }
    return workerFail("original Worker association unavailable for owner");
}

Result<void> NativeWorkerHost::workerPutRow(const Context& ctx, const nativeIdentityLease& lease, const Value& row,
                                            const std::optional<Value>& previous, bool newOnly) const {
    const std::string id = text(row.find("associationId"));
    TRY(workerUpdate(ctx, lease, associationsKey(lease), [&](std::optional<Value> current) -> Result<Value> {
        Value state = TRY(workerState(current));
        protocol::OrderedObject& associations = state.find("associations")->ordered();
        const Value* stored = associations.find(id);
        if (newOnly && stored != nullptr) return workerFail("original Worker association changed");
        if (previous) {
            const Value none;
            if (!connectionEqual(stored != nullptr ? *stored : none, *previous))
                return workerFail("original Worker association changed");
        }
        associations.set(id, row);
        return state;
    }));
    return {};
}

Result<Value> NativeWorkerHost::manifest(const Context& ctx, const nativeIdentityLease& lease,
                                         const std::optional<Value>& worker) const {
    if (!worker) return workerFail("configured Worker unavailable");
    const Value& pack = *worker->find("pack");
    Value reply = TRY(lease.call(ctx, "/v2/builders/pack/manifest", pack, false));
    auto same = [&](const Value* a, const Value* b) { return a != nullptr && b != nullptr && *a == *b; };
    const Value* document = reply.find("manifest");
    const Value* delisted = reply.find("delisted");
    const Value* security = reply.find("securityIssue");
    const bool matches =
        same(reply.find("builderId"), pack.find("builderId")) &&
        same(reply.find("manifestId"), pack.find("manifestId")) &&
        same(reply.find("manifestHash"), pack.find("manifestHash")) && document != nullptr &&
        document->isAnyObject() && same(document->find("sha256"), worker->find("sourceHash")) &&
        same(document->find("version"), worker->find("version")) &&
        !(delisted != nullptr && delisted->isBool() && delisted->asBool()) &&
        !(security != nullptr && security->isBool() && security->asBool());
    if (!matches) return workerFail("selected Worker Pack version or permission changed");
    return reply;
}

int64_t NativeWorkerHost::pendingInteractions() const {
    std::lock_guard lock(mu_);
    if (closed_) return 0;
    const int64_t now = nowMillis();
    int64_t count = preparing_;
    for (const auto& [_, preview] : previews_)
        if (preview->state != "locally-stopped" && (preview->state == "running" || now < preview->expiresAt)) ++count;
    return count;
}

std::shared_ptr<WorkerPreview> NativeWorkerHost::prepareInner(const nativeIdentityLease& lease, std::string kind,
                                                              Value row, std::shared_ptr<workerInner> inner) const {
    auto preview = std::make_shared<WorkerPreview>();
    preview->host = const_cast<NativeWorkerHost*>(this);
    preview->lease = lease;
    preview->kind = std::move(kind);
    protocol::OrderedObject value;
    value.set("kind", Value(preview->kind));
    for (std::string_view name : {"associationId", "workerId", "pack", "purpose", "caseId", "attempt"}) {
        const Value* member = row.find(name);
        value.set(std::string(name), member != nullptr ? *member : Value());
    }
    if (inner) value.set("preview", a2aClone(inner->value).value_or(inner->value));
    preview->value = Value(std::move(value));
    preview->row = std::move(row);
    preview->inner = std::move(inner);
    return preview;
}

}  // namespace nimbra::native
