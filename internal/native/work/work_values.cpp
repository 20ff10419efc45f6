// The integer reading of the work tools.
#include "native/work/work_values.h"

#include <charconv>

#include "native/store/sqlite.h"

namespace nimbra::native {

int64_t workInteger(const protocol::Value* value) {
    if (value == nullptr) return 0;
    if (value->isNumber()) return integer(*value);
    if (!value->isString()) return 0;
    std::string_view text = value->string();
    const bool plus = text.starts_with('+');
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return 0;
    int64_t out = 0;
    const char* end = text.data() + text.size();
    auto [at, error] = std::from_chars(text.data(), end, out);
    if (error != std::errc() || at != end) return 0;
    return out;
}

namespace {

protocol::Value::Kind jsonType(const protocol::Value& value) {
    if (value.isUnits()) return protocol::Value::Kind::String;
    if (value.isOrdered()) return protocol::Value::Kind::Object;
    return value.kind();
}

}  // namespace

bool workEqual(const protocol::Value* a, const protocol::Value* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return jsonType(*a) == jsonType(*b) && protocol::JSONEqual(*a, *b);
}

}  // namespace nimbra::native
