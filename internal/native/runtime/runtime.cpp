// The runtime: its creation, the operation gate with its lifecycle and
// generation, the remote call and receipt query through the gate, the
// attached components and the close.
#include "native/runtime/runtime.h"

#include <charconv>

namespace nimbra::native {

using protocol::Value;

runtimeOperation::runtimeOperation(runtimeOperation&& other) noexcept
    : ctx_(std::move(other.ctx_)),
      lifecycle_(std::move(other.lifecycle_)),
      callback_(other.callback_),
      generation_(other.generation_) {
    other.ctx_.reset();
    other.lifecycle_.reset();
}

void runtimeOperation::release() {
    if (!lifecycle_) return;
    lifecycle_->removeCallback(callback_);
    lifecycle_.reset();
    ctx_->cancel();
}

Runtime::Runtime(Store store, Configuration configuration, std::shared_ptr<Connection> connection,
                 const std::vector<RuntimeComponentMaker>& makers)
    : store_(std::move(store)),
      config_(std::move(configuration)),
      connection_(std::move(connection)),
      lifecycle_(Context::background()),
      navigation_(std::make_unique<NativeNavigation>(this, NavigationOptions{})),
      deviceHandoff_(std::make_unique<NativeDeviceHandoff>(this)) {
    for (const auto& maker : makers) made_.emplace_back(maker.key, maker.make(this));
    nativeHelp_ = std::make_shared<NativeHelp>(this);
}

Runtime::~Runtime() {
    Close();
}

Result<std::shared_ptr<Runtime>> newRuntimeWith(Store store, Configuration configuration,
                                                std::shared_ptr<Connection> connection,
                                                const std::vector<RuntimeComponentMaker>& makers) {
    if (!connection) return fail("native_connection_configuration_invalid", 400);
    return std::shared_ptr<Runtime>(
        new Runtime(std::move(store), std::move(configuration), std::move(connection), makers));
}

Result<runtimeOperation> Runtime::operation(const Context& ctx, bool ordinary) {
    std::lock_guard lock(mu_);
    if (closed_) return fail("native_runtime_closed", 409);
    if (ordinary && stopped_) return fail("native_connection_choice_required", 409);
    if (ordinary && connecting_) return fail("native_connection_in_progress", 409);
    Context op = ctx.child();
    // The lifecycle is not cancelled here (that happens only outside mu after
    // it was replaced), so the callback is registered, not run.
    uint64_t callback = lifecycle_.onCancel([op] { op.cancel(); });
    return runtimeOperation(std::move(op), lifecycle_, callback, generation_);
}

Result<void> Runtime::checkOperation(uint64_t generation) {
    std::lock_guard lock(mu_);
    if (closed_) return fail("native_runtime_closed", 409);
    if (generation != generation_) return fail("native_connection_selection_changed", 409);
    return {};
}

Context Runtime::rotateLocked() {
    Context ended = lifecycle_;
    ++generation_;
    lifecycle_ = Context::background();
    return ended;
}

bool Runtime::stopAwaitsSelection() {
    std::lock_guard lock(mu_);
    return stopped_ && !stopFingerprint_.empty();
}

void Runtime::syncStopped(const connectionSelection& selection) {
    std::lock_guard lock(mu_);
    if (stopped_ && !stopFingerprint_.empty() && stopFingerprint_ != selection.Fingerprint) {
        stopped_ = false;
        stopFingerprint_.clear();
    }
}

Result<ConnectionSnapshot> Runtime::Restore(const Context& ctx) {
    syncStopped(TRY(connection_->selection(ctx)));
    auto op = TRY(operation(ctx, true));
    auto snapshot = connection_->connectWithPermission(op.context(), std::nullopt);
    TRY(checkOperation(op.generation()));
    return snapshot;
}

Result<Value> Runtime::Call(const Context& ctx, std::string_view path, const std::optional<Value>& input,
                            ConnectionCallOptions options) {
    std::string* target = options.ResponseJSON;
    if (target) target->clear();
    // The call's own leases read the selection; only a stop that a new
    // selection ends needs it read before the operation.
    if (stopAwaitsSelection()) syncStopped(TRY(connection_->selection(ctx)));
    auto op = TRY(operation(ctx, !options.Unauthenticated));
    // The connection writes into a private buffer, so that an answer dropped
    // below never reaches the caller's target.
    std::string raw;
    if (target) options.ResponseJSON = &raw;
    auto answer = connection_->Call(op.context(), path, input, options);
    if (auto checked = checkOperation(op.generation()); !checked)
        return std::unexpected(droppedAnswer(std::move(checked).error(), answer));
    if (answer && target) *target = std::move(raw);
    return answer;
}

Result<Value> Runtime::QueryReceipt(const Context& ctx, const ReceiptOperation& receipt) {
    auto op = TRY(operation(ctx, false));
    auto answer = connection_->QueryReceipt(op.context(), receipt);
    if (!checkOperation(op.generation())) return fail("receipt_status_authority_changed", 409);
    return answer;
}

void Runtime::Close() {
    std::optional<Context> ended;
    std::shared_ptr<RuntimeNotificationDisabler> notifications;
    std::vector<std::shared_ptr<RuntimeComponent>> attached;
    std::shared_ptr<NativeHelp> help;
    {
        std::lock_guard lock(mu_);
        if (!closed_) {
            closed_ = true;
            ended = lifecycle_;
            ++generation_;
        }
        notifications = notifications_;
        for (const auto& [key, component] : attached_) attached.push_back(component);
        help = nativeHelp_;
    }
    if (ended) ended->cancel();
    // Outside mu: the attached components and the reminder component take it
    // to detach.
    for (const auto& [key, component] : made_) component->Close();
    if (notifications) notifications->Close();
    for (const auto& component : attached) component->Close();
    if (help) help->Close();
    connection_->Close();
}

bool Runtime::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

Result<void> Runtime::AttachNotifications(std::shared_ptr<RuntimeNotificationDisabler> adapter) {
    std::lock_guard lock(mu_);
    if (closed_) return fail("native_runtime_closed", 409);
    if (!adapter) return fail("notification_runtime_configuration_invalid", 409);
    if (notifications_) return fail("notification_runtime_already_attached", 409);
    notifications_ = std::move(adapter);
    return {};
}

void Runtime::detachNotifications(const RuntimeNotificationDisabler* adapter) {
    std::lock_guard lock(mu_);
    if (notifications_.get() == adapter) notifications_.reset();
}

Result<void> Runtime::disableNotifications(const Context& ctx) {
    std::shared_ptr<RuntimeNotificationDisabler> attached;
    {
        std::lock_guard lock(mu_);
        if (closed_) return fail("native_runtime_closed", 409);
        attached = notifications_;
    }
    if (!attached) return {};
    return attached->Disable(ctx);
}

RuntimeComponent* Runtime::component(const RuntimeComponentKey& key) const {
    for (const auto& [made, component] : made_)
        if (made == &key) return component.get();
    return nullptr;
}

std::shared_ptr<RuntimeComponent> Runtime::attach(
    const RuntimeComponentKey& key, const std::function<std::shared_ptr<RuntimeComponent>(Runtime*)>& make) {
    std::lock_guard lock(mu_);
    for (const auto& [attachedKey, component] : attached_)
        if (attachedKey == &key) return component;
    return attached_.emplace_back(&key, make(this)).second;
}

void Runtime::detach(const RuntimeComponentKey& key, const RuntimeComponent* component) {
    std::lock_guard lock(mu_);
    std::erase_if(attached_, [&](const auto& entry) { return entry.first == &key && entry.second.get() == component; });
}

std::shared_ptr<NativeHelp> Runtime::help() {
    std::lock_guard lock(mu_);
    if (!nativeHelp_ || nativeHelp_->closed()) nativeHelp_ = std::make_shared<NativeHelp>(this);
    return nativeHelp_;
}

std::string runtimeErrorCode(const fault::Error& error) {
    std::string code(error.code());
    return code == "internal_error" ? "native_connection_unavailable" : code;
}

int64_t PendingHostNotifications(Runtime* runtime) {
    return runtime == nullptr ? 0 : runtime->hostNotices().load();
}

bool runtimeTruthy(const Value* value) {
    if (value == nullptr) return false;
    switch (value->kind()) {
        case Value::Kind::Null:
            return false;
        case Value::Kind::Bool:
            return value->asBool();
        case Value::Kind::Number: {
            const std::string& text = value->number().text;
            double parsed = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
            return ec == std::errc() && end == text.data() + text.size() && parsed != 0;
        }
        case Value::Kind::String:
            return !value->string().empty();
        case Value::Kind::Units:
            return !value->units().empty();
        default:
            return true;
    }
}

}  // namespace nimbra::native
