// JSON Schema (draft 2020-12) for the system's built-in schemas: compile a
// schema document once, then validate decoded values against it.
#pragma once

#include <memory>
#include <string>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::jsonschema {

struct Compiled;
struct Node;

// Where a value first failed its schema: the JSON pointer of the failing
// value (for a missing required member, of that member) and what was wrong,
// in words that never repeat the value itself.
struct Failure {
    std::string pointer;
    std::string what;
};

// What minLength and maxLength count: code points, as JSON Schema says, or
// UTF-16 code units, the unit of the system's own text limits (a text within
// a limit in units is always within the same limit in code points).
enum class LengthUnit { CodePoints, Utf16Units };

struct CompileOptions {
    LengthUnit lengths = LengthUnit::CodePoints;
};

// A compiled schema. Immutable: copies share the compiled form, and any number
// of threads may validate against it at once.
class Schema {
public:
    // Checks instance against the schema. The error is a plain text naming the
    // first failure found: the value's location, the schema keyword's location
    // in the document and what was wrong. Hostile nesting (an instance or a
    // chain of schemas deeper than the evaluator allows) fails the same way.
    Result<void> validate(const protocol::Value& instance) const;
    // The same check, also telling where the value failed.
    Result<void> validate(const protocol::Value& instance, Failure& failure) const;

private:
    friend Result<Schema> Compile(const protocol::Value& schemaDocument, CompileOptions options);
    Schema(std::shared_ptr<const Compiled> compiled, const Node* root) : compiled_(std::move(compiled)), root_(root) {}

    std::shared_ptr<const Compiled> compiled_;
    const Node* root_;
};

// Parses and resolves a schema document. References ($ref to a JSON pointer,
// an $anchor or an $id) resolve within the document only; nothing is loaded.
// Fails with a plain text naming the location for: a keyword this validator
// does not know (so a typo never passes silently), a keyword value of the wrong
// form, a pattern that does not compile, an unsupported $schema dialect, a
// reference that does not resolve inside the document, and a cycle of
// references that would revisit a schema without descending into the value.
// A length failure names the limit and its unit.
Result<Schema> Compile(const protocol::Value& schemaDocument, CompileOptions options = {});

}  // namespace nimbra::jsonschema
