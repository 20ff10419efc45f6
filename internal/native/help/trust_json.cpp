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

}  // namespace nimbra::native
