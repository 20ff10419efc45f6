// The UTF-16-preserving object normaliser.
#include "native/help/trust_json.h"

#include "jstext/jstext.h"

namespace nimbra::native {

Result<std::optional<protocol::Value>> trustJSON(const protocol::Value& value) {
    auto text = TRY(jstext::EncodeJSON(value));
    auto copy = TRY(jstext::DecodeJSON(text));
    if (!copy.isObject()) return std::optional<protocol::Value>();
    return std::optional<protocol::Value>(std::move(copy));
}

Result<std::optional<protocol::Value>> trustParseText(const protocol::Value& value) {
    std::string text;
    if (value.isString()) {
        text = value.string();
    } else if (value.isUnits()) {
        text = jstext::String(value.units()).Decoded();
    } else {
        return fail("invalid_trust_input", 409);
    }
    auto decoded = TRY(jstext::DecodeJSON(text));
    if (!decoded.isObject()) return std::optional<protocol::Value>();
    return std::optional<protocol::Value>(std::move(decoded));
}

}  // namespace nimbra::native
