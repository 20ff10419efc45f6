// The chat tools' registration: strict arguments, normalised before anything
// else; the six reviewed writes shown to the person with the room they touch.
#include "native/choice/choice_presentation.h"
#include "native/choice/tool_runtime.h"
#include "native/tool/mcp.h"
#include "native/tool/tool_families.h"
#include "native/remote/remote_chat.h"

namespace nimbra::native {

using protocol::Object;
using protocol::Value;

namespace {

// Asks the person about a reviewed write on the room it names, then runs it
// under the scope the person saw.
Result<mcp::CallToolResult> reviewChatWrite(const std::shared_ptr<const NativeChat>& chat,
                                            const std::shared_ptr<toolRuntime>& tools, mcp::CallContext& context,
                                            const mcp::CallToolRequest& request, std::string_view tool,
                                            const Value& input) {
    // A retry of an allowed write answers its outcome; the room read below
    // would see the write's own effect.
    if (auto recorded = tools->recordedOutcome(context, request)) return std::move(*recorded);
    auto scope = choiceScope(context.context, chat->runtime->store());
    if (!scope) return toolError(scope.error());
    Object preview{{"input", input}, {"nimbraId", Value(scope->Owner)}};
    Value room;
    if (const std::string* roomId = input.findString("roomId"); roomId && !roomId->empty()) {
        auto read = chat->Call(context.context, "nimbra_chat_room", Value(Object{{"roomId", Value(*roomId)}}), *scope);
        if (read) {
            Object reviewRoom{{"roomId", Value(*roomId)}};
            if (const Value* title = read->find("title")) reviewRoom.insert_or_assign("title", *title);
            preview.insert_or_assign("reviewRoom", Value(std::move(reviewRoom)));
            room = std::move(*read);
        } else if (tool == "nimbra_chat_agent_grant") {
            return toolError(read.error());
        }
    }
    const std::string message = chatChoiceMessage(tool, input, room);
    return tools->reviewOn(context, request, Value(std::move(preview)), message,
                           [chat, name = std::string(tool), input, seen = *scope](
                               const Context& ctx, ChoiceScope& chosen) -> Result<Value> {
                               if (chosen != seen) return fail("native_choice_binding_changed", 409);
                               return chat->Call(ctx, name, input, chosen);
                           });
}

}  // namespace

void registerRemoteChatTools(mcp::Server& server, std::shared_ptr<toolRuntime> tools, std::shared_ptr<Runtime> runtime) {
    auto chat = std::make_shared<const NativeChat>(NativeChat{std::move(runtime)});
    remoteFamilyHooks hooks{
        .prepare = [](std::string_view tool, const Value& input) { return remoteChatNormalize(tool, input); },
        .reviewed = remoteChatReviewed,
        .review = [chat, tools](mcp::CallContext& context, const mcp::CallToolRequest& request, std::string_view tool,
                                const Value& input) -> Result<mcp::CallToolResult> {
            if (!tools) return toolError(fail("native_choice_unavailable", 503).error());
            return reviewChatWrite(chat, tools, context, request, tool, input);
        },
    };
    registerRemoteFamily(
        server, remoteChatAdvertised(), "native_chat_input_invalid",
        [](std::string_view arguments) { return protocol::Decode<Value>(arguments); },
        [chat](const Context& ctx, std::string_view tool, const Value& input) {
            return chat->Call(ctx, tool, input, std::nullopt);
        },
        std::move(hooks));
}

}  // namespace nimbra::native
