// The system's JSON value, its strict reader (Decode) and writer (Encode), and
// the UTF-16 length rule used by every text limit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fault/fault.h"
#include "protocol/sorted_map.h"

namespace nimbra::protocol {

class Value;

// A JSON number held as its exact decimal text ("1.50" stays "1.50").
struct Number {
    std::string text;
    bool operator==(const Number&) const = default;
};

// Raw JSON text carried through unchanged (written compacted by Encode).
struct Raw {
    std::string text;
    bool operator==(const Raw&) const = default;
};

using Array = std::vector<Value>;
// Map from member name to value; iteration (and Encode) is in byte order of the keys.
using Object = SortedMap<Value>;

// A JSON object that keeps its member order. keys() yields ECMAScript property
// order: canonical array-index keys (0..4294967294) ascending, then the others
// in insertion order.
class OrderedObject {
public:
    OrderedObject() = default;

    // Appends the key when new, else replaces the value in place.
    void set(std::string key, Value value);
    // Removes the key, keeping the order of the others.
    void erase(std::string_view key);
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }

    // Keys in insertion order.
    const std::vector<std::string>& insertionOrder() const { return order_; }
    // Keys in ECMAScript property order.
    std::vector<std::string> keys() const;
    const Object& values() const { return values_; }
    // Moves the members out, leaving the object empty.
    Object takeValues();

    bool operator==(const OrderedObject& o) const;

private:
    std::vector<std::string> order_;
    Object values_;
};

// True when key is a canonical ECMAScript array index (at most 4294967294).
bool isArrayIndex(std::string_view key, uint32_t* index = nullptr);

// The untyped JSON value. Strings are UTF-8; `Units` holds a string as UTF-16
// code units (used where unpaired surrogates must survive).
class Value {
public:
    enum class Kind { Null, Bool, Number, String, Units, Array, Object, Ordered, Raw };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(Number n) : v_(std::move(n)) {}
    Value(Raw r) : v_(std::move(r)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(std::string_view s) : v_(std::string(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(std::u16string u) : v_(std::move(u)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}
    Value(OrderedObject o) : v_(std::move(o)) {}
    Value(int v) : v_(Number{std::to_string(v)}) {}
    Value(long v) : v_(Number{std::to_string(v)}) {}
    Value(long long v) : v_(Number{std::to_string(v)}) {}
    Value(unsigned v) : v_(Number{std::to_string(v)}) {}
    Value(unsigned long v) : v_(Number{std::to_string(v)}) {}
    Value(unsigned long long v) : v_(Number{std::to_string(v)}) {}
    // Doubles are written in the ECMAScript number form; non-finite becomes null.
    Value(double d);

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool isNull() const { return kind() == Kind::Null; }
    bool isBool() const { return kind() == Kind::Bool; }
    bool isNumber() const { return kind() == Kind::Number; }
    bool isString() const { return kind() == Kind::String; }
    bool isUnits() const { return kind() == Kind::Units; }
    bool isArray() const { return kind() == Kind::Array; }
    bool isObject() const { return kind() == Kind::Object; }
    bool isOrdered() const { return kind() == Kind::Ordered; }
    bool isRaw() const { return kind() == Kind::Raw; }
    // An object of either form.
    bool isAnyObject() const { return isObject() || isOrdered(); }

    bool asBool() const { return std::get<bool>(v_); }
    const Number& number() const { return std::get<Number>(v_); }
    const std::string& string() const { return std::get<std::string>(v_); }
    std::string& string() { return std::get<std::string>(v_); }
    const std::u16string& units() const { return std::get<std::u16string>(v_); }
    const Array& array() const { return std::get<Array>(v_); }
    Array& array() { return std::get<Array>(v_); }
    const Object& object() const { return std::get<Object>(v_); }
    Object& object() { return std::get<Object>(v_); }
    const OrderedObject& ordered() const { return std::get<OrderedObject>(v_); }
    OrderedObject& ordered() { return std::get<OrderedObject>(v_); }
    const Raw& raw() const { return std::get<Raw>(v_); }

    // Replaces the value by a default-constructed alternative and returns it
    // (T is one of std::string, Array, Object, OrderedObject, Number, ...).
    template <class T>
    T& emplace() {
        return v_.template emplace<T>();
    }

    // Member lookup on either object form; nullptr when absent or not an object.
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // The member's string, or nullptr when it is absent or not a string.
    const std::string* findString(std::string_view key) const;

    // Structural equality (objects of either form compare by members).
    bool operator==(const Value& o) const;

private:
    std::variant<std::nullptr_t, bool, Number, std::string, std::u16string, Array, Object, OrderedObject, Raw> v_;
};

// Limits that keep hostile documents from exhausting the stack.
inline constexpr int kMaxNestingDepth = 512;

struct ParseOptions {
    // Objects become OrderedObject (first position kept, last value wins) instead of Object.
    bool ordered = false;
    // A string holding an unpaired surrogate becomes a Units value instead of
    // having the surrogate replaced by U+FFFD.
    bool keepUnpairedSurrogates = false;
    // A string holding an escaped unpaired surrogate becomes a Raw value
    // holding the literal exactly as written, quotation marks included (it
    // takes precedence over keepUnpairedSurrogates).
    bool rawUnpairedStrings = false;
    // A value nested past kMaxNestingDepth is not refused: its syntax is
    // checked without recursion and without building it, and it stands in the
    // result as a Raw value holding its exact text (which Encode refuses to
    // write). Lets a reader answer for a message whose envelope is shallow.
    bool deepAsRaw = false;
    // Refuses what a text may not be changed into instead of replacing it: a
    // byte that is not well-formed UTF-8 (in a string or a member name), an
    // unpaired surrogate in a member name or, without keepUnpairedSurrogates,
    // in a string, and a number beyond the range of a double (one too small
    // for it still reads as zero).
    bool strict = false;
    // With strict: a number beyond the range of a double is kept as its
    // decimal text instead of being refused (for stores that hold numbers as
    // text and never compute with them).
    bool keepHugeNumbers = false;
};

// Reads exactly one JSON value (white space around it allowed). Errors are
// plain texts naming the fault and its byte offset; "trailing data" when a
// value is followed by anything but white space.
Result<Value> Parse(std::string_view text, ParseOptions options = {});
// The first JSON value of text (white space before it allowed) and in end the
// offset just after it; what follows is not read.
Result<Value> ParseFirst(std::string_view text, std::size_t& end, ParseOptions options = {});

// Whether text is exactly one syntactically valid JSON value (white space allowed).
bool Valid(std::string_view text);

// Whether text is a valid JSON number.
bool validNumber(std::string_view text);

// ---- Encoding ---------------------------------------------------------------

// Appends the JSON string literal for UTF-8 text: \" \\ \b \f \n \r \t, other
// controls as lower-case \u00xx, U+2028/U+2029 escaped, invalid UTF-8 as \ufffd.
void appendQuoted(std::string& out, std::string_view text);
// The same for UTF-16 units; unpaired surrogates are written as \udxxx escapes.
void appendQuotedUnits(std::string& out, std::u16string_view units);
// Appends a value as compact JSON. Fails only for an invalid number text.
Result<void> appendValue(std::string& out, const Value& value);

// The same JSON text laid out with each member and element on a line of its
// own, nested levels indented by one more copy of indent, ": " after member
// names and empty objects and arrays kept as {} and []; strings stay exactly
// as written. Fails when json is not exactly one JSON value.
Result<std::string> Indent(std::string_view json, std::string_view indent);

// Whether two values are equal as JSON: objects by members regardless of order
// or form, arrays element by element, numbers by their double value (1 == 1.0
// == 1e0), strings by their text (UTF-16 units compared after conversion).
bool JSONEqual(const Value& a, const Value& b);

// The value as a reader of its JSON sees it: every pre-encoded (Raw) part
// read back into a value, so that its members can be examined. Fails only when
// the value cannot be written or read back.
Result<Value> Decoded(const Value& value);

// The text without leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view text);
// The text without leading and trailing ECMAScript white space and line
// terminators (U+0009 to U+000D, U+0020, U+00A0, U+1680, U+2000 to U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, U+FEFF).
std::string_view TrimScriptSpace(std::string_view text);

// ---- Length -----------------------------------------------------------------

// Number of UTF-16 code units of a UTF-8 text; each ill-formed byte counts 1.
std::size_t TextLength(std::string_view text);

// Number of code points of a UTF-8 text; each ill-formed byte counts 1.
std::size_t CodePointCount(std::string_view text);

// Decodes one UTF-8 sequence at text[i]; returns the code point and advances i,
// or returns U+FFFD and advances by one byte when the sequence is ill-formed.
char32_t decodeUtf8(std::string_view text, std::size_t& i);
// Whether text is well-formed UTF-8 (no surrogate, overlong or truncated form).
bool ValidUtf8(std::string_view text);
void appendUtf8(std::string& out, char32_t cp);
// Appends a code point as one UTF-16 unit or a surrogate pair.
void appendUtf16(std::u16string& out, char32_t cp);

// Converts UTF-8 to UTF-16 (ill-formed bytes become U+FFFD) and back (unpaired
// surrogates become U+FFFD).
std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view units);

}  // namespace nimbra::protocol

#include "protocol/record.h"
