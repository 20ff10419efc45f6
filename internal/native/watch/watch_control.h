// Cross-device control of a local room watch: registering it at the service,
// reading and listing control records, stopping it from any device and taking
// it over on this one. Writes go through the handoff journal
// ("native-watch-handoffs:" + endpoint + ":" + owner) before they are sent.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "fault/cancel.h"
#include "fault/fault.h"
#include "native/connection/connection_scope.h"
#include "native/contract/contract_document.h"
#include "protocol/json.h"

namespace nimbra::native {

class Runtime;

// The seven watch-control tools' contract, decoded once.
const remoteContract& watchControlContract();

// The handoff journal key: "native-watch-handoffs:" + endpoint + ":" + owner.
std::string nativeWatchHandoffKey(std::string_view endpoint, std::string_view owner);

class NativeWatchControl {
public:
    explicit NativeWatchControl(std::shared_ptr<Runtime> runtime) : runtime_(std::move(runtime)) {}

    // One watch-control tool on its input. expected is the scope under which
    // the person chose, present exactly when a choice was asked. Writes
    // (register, takeover, stop) are journalled before the request, their
    // receipt is checked and its watch adopted into the watch record before
    // the entry is marked recorded. native_runtime_unavailable (503) without
    // a runtime; native_choice_binding_changed (409) when expected differs
    // from the lease's scope; other refusals are the watch_* codes (409).
    Result<protocol::Value> Call(const Context& ctx, std::string_view tool, const protocol::Value& input,
                                 const std::optional<ChoiceScope>& expected) const;

private:
    std::shared_ptr<Runtime> runtime_;
};

}  // namespace nimbra::native
