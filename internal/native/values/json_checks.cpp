// Small JSON checks shared by the service connection, the configuration and
// the tool families.
#include "native/values/json_checks.h"

#include <string>

namespace nimbra::native {

using protocol::Value;

Result<Value> connectionObject(std::string_view bytes) {
    auto v = protocol::Parse(bytes);
    if (!v || !v->isObject()) return fail("native_server_proof_invalid", 409);
    return std::move(*v);
}

bool connectionSafeInteger(const Value& value) {
    if (!value.isNumber()) return false;
    const std::string& t = value.number().text;
    if (t.empty() || t.size() > 16) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    if (t.size() > 1 && t[0] == '0') return false;
    return std::stoull(t) <= 9007199254740991ULL;
}

}  // namespace nimbra::native
