// One mechanism maps C++ records to and from JSON: a field table per record
// (`static constexpr auto jsonFields = std::tuple{protocol::field(...), ...}`)
// drives Encode (declaration order) and strict Decode (unknown members refused,
// exact name first, then a case-insensitive match).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

// Included from json.h; needs Value, Object and the encoding helpers.

namespace nimbra::protocol {

// Field options.
inline constexpr unsigned kOmitEmpty = 1;  // skip "", 0, false, empty lists/maps on encode
inline constexpr unsigned kNullable = 2;   // write null for an absent optional instead of omitting it

template <class C, class M>
struct Field {
    std::string_view name;
    M C::*member;
    unsigned flags;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view name, M C::*member, unsigned flags = 0) {
    return Field<C, M>{name, member, flags};
}

template <class T>
concept JsonRecord = requires { T::jsonFields; };

struct DecodeContext {
    bool strict = true;  // refuse members a record does not declare
};

// The per-type codec. Specialise it for a type that needs its own JSON form:
//   static Result<void> encode(std::string& out, const T& v);
//   static Result<void> decode(const Value& in, T& out, const DecodeContext& cx);
template <class T, class Enable = void>
struct Codec;

namespace detail {
Result<void> decodeError(std::string message);
Result<void> encodeDouble(std::string& out, double d);
Result<void> decodeInteger(const Value& in, long double lo, long double hi, bool isSigned, int64_t* s, uint64_t* u);
Result<void> decodeDouble(const Value& in, double& out);
// Finds a member of an object: exact name first, then ASCII case-insensitively.
const Value* findMember(const Value& object, std::string_view name);
bool matchesAnyName(std::string_view key, const std::string_view* names, std::size_t count);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
    if constexpr (IsOptional<T>::value) {
        return !v.has_value();
    } else if constexpr (std::is_same_v<T, bool>) {
        return !v;
    } else if constexpr (std::is_arithmetic_v<T>) {
        return v == 0;
    } else if constexpr (requires { v.empty(); }) {
        return v.empty();
    } else {
        return false;
    }
}
}  // namespace detail

template <>
struct Codec<Value> {
    static Result<void> encode(std::string& out, const Value& v) { return appendValue(out, v); }
    static Result<void> decode(const Value& in, Value& out, const DecodeContext&) {
        out = in;
        return {};
    }
};

template <>
struct Codec<std::string> {
    static Result<void> encode(std::string& out, const std::string& v) {
        appendQuoted(out, v);
        return {};
    }
    static Result<void> decode(const Value& in, std::string& out, const DecodeContext&) {
        if (in.isNull()) return {};
        if (in.isString()) {
            out = in.string();
            return {};
        }
        if (in.isUnits()) {
            out = fromUtf16(in.units());
            return {};
        }
        return detail::decodeError("expected a string");
    }
};

template <>
struct Codec<bool> {
    static Result<void> encode(std::string& out, bool v) {
        out += v ? "true" : "false";
        return {};
    }
    static Result<void> decode(const Value& in, bool& out, const DecodeContext&) {
        if (in.isNull()) return {};
        if (!in.isBool()) return detail::decodeError("expected a boolean");
        out = in.asBool();
        return {};
    }
};

template <>
struct Codec<Number> {
    static Result<void> encode(std::string& out, const Number& v) { return appendValue(out, Value(v)); }
    static Result<void> decode(const Value& in, Number& out, const DecodeContext&) {
        if (in.isNull()) return {};
        if (!in.isNumber()) return detail::decodeError("expected a number");
        out = in.number();
        return {};
    }
};

template <std::integral T>
    requires(!std::is_same_v<T, bool>)
struct Codec<T> {
    static Result<void> encode(std::string& out, T v) {
        out += std::to_string(v);
        return {};
    }
    static Result<void> decode(const Value& in, T& out, const DecodeContext&) {
        if (in.isNull()) return {};
        int64_t s = 0;
        uint64_t u = 0;
        auto r = detail::decodeInteger(in, static_cast<long double>(std::numeric_limits<T>::min()),
                                       static_cast<long double>(std::numeric_limits<T>::max()),
                                       std::is_signed_v<T>, &s, &u);
        if (!r) return r;
        out = std::is_signed_v<T> ? static_cast<T>(s) : static_cast<T>(u);
        return {};
    }
};

template <std::floating_point T>
struct Codec<T> {
    static Result<void> encode(std::string& out, T v) { return detail::encodeDouble(out, static_cast<double>(v)); }
    static Result<void> decode(const Value& in, T& out, const DecodeContext&) {
        if (in.isNull()) return {};
        double d = 0;
        auto r = detail::decodeDouble(in, d);
        if (!r) return r;
        out = static_cast<T>(d);
        return {};
    }
};

template <class T>
struct Codec<std::optional<T>> {
    static Result<void> encode(std::string& out, const std::optional<T>& v) {
        if (!v) {
            out += "null";
            return {};
        }
        return Codec<T>::encode(out, *v);
    }
    static Result<void> decode(const Value& in, std::optional<T>& out, const DecodeContext& cx) {
        if (in.isNull()) {
            out.reset();
            return {};
        }
        T item{};
        auto r = Codec<T>::decode(in, item, cx);
        if (!r) return r;
        out = std::move(item);
        return {};
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static Result<void> encode(std::string& out, const std::vector<T>& v) {
        out += '[';
        bool first = true;
        for (const auto& item : v) {
            if (!first) out += ',';
            first = false;
            auto r = Codec<T>::encode(out, item);
            if (!r) return r;
        }
        out += ']';
        return {};
    }
    static Result<void> decode(const Value& in, std::vector<T>& out, const DecodeContext& cx) {
        if (in.isNull()) {
            out.clear();
            return {};
        }
        if (!in.isArray()) return detail::decodeError("expected an array");
        std::vector<T> items;
        items.reserve(in.array().size());
        for (const auto& element : in.array()) {
            T item{};
            auto r = Codec<T>::decode(element, item, cx);
            if (!r) return r;
            items.push_back(std::move(item));
        }
        out = std::move(items);
        return {};
    }
};

template <class T, class Cmp>
struct Codec<std::map<std::string, T, Cmp>> {
    using Map = std::map<std::string, T, Cmp>;
    static Result<void> encode(std::string& out, const Map& v) {
        out += '{';
        bool first = true;
        for (const auto& [key, item] : v) {
            if (!first) out += ',';
            first = false;
            appendQuoted(out, key);
            out += ':';
            auto r = Codec<T>::encode(out, item);
            if (!r) return r;
        }
        out += '}';
        return {};
    }
    static Result<void> decode(const Value& in, Map& out, const DecodeContext& cx) {
        if (in.isNull()) {
            out.clear();
            return {};
        }
        Map items;
        auto add = [&](const std::string& key, const Value& element) -> Result<void> {
            T item{};
            auto r = Codec<T>::decode(element, item, cx);
            if (!r) return r;
            items.insert_or_assign(key, std::move(item));
            return {};
        };
        if (in.isObject()) {
            for (const auto& [key, element] : in.object()) {
                auto r = add(key, element);
                if (!r) return r;
            }
        } else if (in.isOrdered()) {
            for (const auto& key : in.ordered().insertionOrder()) {
                auto r = add(key, *in.ordered().find(key));
                if (!r) return r;
            }
        } else {
            return detail::decodeError("expected an object");
        }
        out = std::move(items);
        return {};
    }
};

template <>
struct Codec<Object> {
    static Result<void> encode(std::string& out, const Object& v) { return appendValue(out, Value(v)); }
    static Result<void> decode(const Value& in, Object& out, const DecodeContext&) {
        if (in.isNull()) {
            out.clear();
            return {};
        }
        if (in.isObject()) {
            out = in.object();
            return {};
        }
        if (in.isOrdered()) {
            out = in.ordered().values();
            return {};
        }
        return detail::decodeError("expected an object");
    }
};

template <>
struct Codec<OrderedObject> {
    static Result<void> encode(std::string& out, const OrderedObject& v) { return appendValue(out, Value(v)); }
    static Result<void> decode(const Value& in, OrderedObject& out, const DecodeContext&) {
        if (in.isNull()) return {};
        if (in.isOrdered()) {
            out = in.ordered();
            return {};
        }
        if (in.isObject()) {
            OrderedObject o;
            for (const auto& [k, v] : in.object()) o.set(k, v);
            out = std::move(o);
            return {};
        }
        return detail::decodeError("expected an object");
    }
};

template <JsonRecord T>
struct Codec<T> {
    static Result<void> encode(std::string& out, const T& v) {
        out += '{';
        bool first = true;
        Result<void> status;
        std::apply(
            [&](const auto&... f) {
                (void)((status = encodeField(out, v, f, first), status.has_value()) && ...);
            },
            T::jsonFields);
        if (!status) return status;
        out += '}';
        return {};
    }

    static Result<void> decode(const Value& in, T& out, const DecodeContext& cx) {
        if (in.isNull()) return {};
        if (!in.isAnyObject()) return detail::decodeError("expected an object");
        if (cx.strict) {
            constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(T::jsonFields)>>;
            std::string_view names[n > 0 ? n : 1];
            std::size_t i = 0;
            std::apply([&](const auto&... f) { ((names[i++] = f.name), ...); }, T::jsonFields);
            auto check = [&](const std::string& key) -> Result<void> {
                if (!detail::matchesAnyName(key, names, n)) return detail::decodeError("unknown member " + key);
                return {};
            };
            if (in.isObject()) {
                for (const auto& [key, _] : in.object()) {
                    auto r = check(key);
                    if (!r) return r;
                }
            } else {
                for (const auto& key : in.ordered().insertionOrder()) {
                    auto r = check(key);
                    if (!r) return r;
                }
            }
        }
        Result<void> status;
        std::apply(
            [&](const auto&... f) {
                (void)((status = decodeField(in, out, f, cx), status.has_value()) && ...);
            },
            T::jsonFields);
        return status;
    }

private:
    template <class F>
    static Result<void> encodeField(std::string& out, const T& v, const F& f, bool& first) {
        const auto& member = v.*(f.member);
        using M = std::remove_cvref_t<decltype(member)>;
        if constexpr (detail::IsOptional<M>::value) {
            if (!member.has_value() && !(f.flags & kNullable)) return {};
        }
        if ((f.flags & kOmitEmpty) && detail::isEmpty(member)) return {};
        if (!first) out += ',';
        first = false;
        appendQuoted(out, f.name);
        out += ':';
        return Codec<M>::encode(out, member);
    }

    template <class F>
    static Result<void> decodeField(const Value& in, T& out, const F& f, const DecodeContext& cx) {
        const Value* v = detail::findMember(in, f.name);
        if (v == nullptr) return {};
        using M = std::remove_cvref_t<decltype(out.*(f.member))>;
        auto r = Codec<M>::decode(*v, out.*(f.member), cx);
        if (!r) return detail::decodeError(std::string(f.name) + ": " + r.error().text());
        return {};
    }
};

// Writes a value as compact JSON: records in declaration order, maps in key
// byte order, no HTML escaping, no trailing line feed.
template <class T>
Result<std::string> Encode(const T& value) {
    std::string out;
    auto r = Codec<T>::encode(out, value);
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

// Maps an already-parsed value onto a target.
template <class T>
Result<void> FromValue(const Value& in, T& out, const DecodeContext& cx = {}) {
    return Codec<T>::decode(in, out, cx);
}

// Strict decode: exactly one value, unknown record members refused; every
// failure is invalid_request / 400.
template <class T>
Result<void> Decode(std::string_view bytes, T& out) {
    auto parsed = Parse(bytes);
    if (!parsed) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, parsed.error()));
    auto r = FromValue(*parsed, out, DecodeContext{true});
    if (!r) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, r.error()));
    return {};
}

template <class T>
Result<T> Decode(std::string_view bytes) {
    T out{};
    auto r = Decode(bytes, out);
    if (!r) return std::unexpected(std::move(r).error());
    return out;
}

// Like Decode but members a record does not declare are ignored.
template <class T>
Result<void> DecodeLenient(std::string_view bytes, T& out) {
    auto parsed = Parse(bytes);
    if (!parsed) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, parsed.error()));
    auto r = FromValue(*parsed, out, DecodeContext{false});
    if (!r) return std::unexpected(fault::Error::wrapCoded("invalid_request", 400, r.error()));
    return {};
}

// The untyped value of a record (its Encode text read back).
template <class T>
Result<Value> ToValue(const T& value) {
    if constexpr (std::is_same_v<T, Value>) {
        return value;
    } else {
        auto text = Encode(value);
        if (!text) return std::unexpected(std::move(text).error());
        return Parse(*text);
    }
}

// The same value with its members in the field table's order, as the record
// prints (an OrderedObject rather than a sorted Object).
template <class T>
Result<Value> ToOrderedValue(const T& value) {
    auto text = Encode(value);
    if (!text) return std::unexpected(std::move(text).error());
    return Parse(*text, ParseOptions{.ordered = true});
}

}  // namespace nimbra::protocol
