// The initialization tools of both servers: the side-effect-free preview and
// the initialization the person confirms (registerInitializationTools is
// declared with the other families in native/tool/tool_families.h).
#pragma once

#include <string>
#include <string_view>

#include "protocol/json.h"

namespace nimbra::native {

// How a server with a service connection presents a plan ("preview") or an
// initialization's answer ("ready" after connecting, "disconnected" after a
// failed connect): localOnly false, remoteEffects and, for a preview,
// onConfirmation and the single preview note; the inner result loses the
// local-only wording. A planned-path preview stays as it is. Changes only the
// answer, never what was written.
void networkInitializationProjection(protocol::Value& value, std::string_view state);

// The Chinese text the person reviews for a plan: subject type, the enabled
// modules one per line, and the sharing choice.
std::string initializationReviewMessage(const protocol::Value& plan);

// Appended to the review text on a server that connects after initializing.
inline constexpr std::string_view kInitializationConnectSentence =
    "\n初始化完成后将连接所选服务并登记本机设备；账户功能需要另行登录。";

}  // namespace nimbra::native
