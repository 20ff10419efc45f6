// Small JSON checks shared by the service connection and the tool families.
#include "native/connection/connection.h"

namespace nimbra::native {

Result<protocol::Value> connectionObject(std::string_view bytes) {
    auto v = protocol::Parse(bytes);
    if (!v || !v->isObject()) return fail("native_server_proof_invalid", 409);
    return std::move(*v);
}

bool connectionSafeInteger(const protocol::Value& value) {
    if (!value.isNumber()) return false;
    const std::string& t = value.number().text;
    if (t.empty() || t.size() > 16) return false;
    for (char c : t)
        if (c < '0' || c > '9') return false;
    if (t.size() > 1 && t[0] == '0') return false;
    return std::stoull(t) <= 9007199254740991ULL;
}

bool connectionEqual(const protocol::Value& a, const protocol::Value& b) { return protocol::JSONEqual(a, b); }

fault::Error connectionFailure(std::string code) { return fault::Error(std::move(code), 409); }

}  // namespace nimbra::native
