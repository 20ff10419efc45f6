// Editing JSON with comments: read a host file's object, list an object's
// members with their positions, set or remove one member while every other
// byte of the text (comments, order, spacing, line ends) stays. Values are
// read by the system's one JSON reader; this file only locates spans.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fault/fault.h"
#include "protocol/json.h"

namespace nimbra::native {

// One member of an object: its decoded name and the byte range of its value.
struct HostConfigMember {
    std::string key;
    std::size_t begin = 0;  // first byte of the value
    std::size_t end = 0;    // just after the value
};

// The members of one object in text order and the position of its closing brace.
struct HostConfigMembers {
    std::vector<HostConfigMember> members;
    std::size_t close = 0;
};

// The byte length (1 to 3) of the ECMAScript white-space or line-terminator
// character at pos, else 0 (also past the end and for invalid UTF-8).
std::size_t hostSpace(std::string_view text, std::size_t pos);

// The text with every comment outside strings overwritten by blanks, byte for
// byte the same length (line feeds and carriage returns inside block comments
// kept). An unterminated block comment or string fails with
// setup_opencode_config_invalid.
Result<std::string> hostWithoutComments(std::string_view text);

// The top-level object of a text with comments, trailing commas and any
// ECMAScript white space; numbers stay exact, a repeated name keeps its last
// value. Anything but exactly one object fails with setup_opencode_config_invalid.
Result<protocol::Object> hostConfigurationObject(std::string_view text);

// The same object as its text writes it, for telling whether an edit changed
// what it does not own: an escaped unpaired surrogate stays one (a Units
// value) instead of becoming U+FFFD, and a text that is not UTF-8 fails with
// setup_opencode_config_invalid instead of having its bytes replaced.
Result<protocol::Value> hostConfigurationAsWritten(std::string_view text);

// The members of the object whose "{" is at open in the comment-free text, or
// setup_opencode_config_invalid for a malformed member or a missing "}".
Result<HostConfigMembers> hostMembers(std::string_view clean, std::size_t open);

// The position just after the value that begins at pos in the comment-free text.
std::size_t hostValueEnd(std::string_view clean, std::size_t pos);

// The text with value set at path (member names, outermost first) of the
// first object in it: an existing member's value is replaced in place (the
// text is returned unchanged when it already holds an equal value; nested
// lines follow the member's own line), a missing one is inserted on a line
// of its own before the object's closing brace (lines ending as the file's
// first line does; after a trailing comma the new member gets one too). A
// malformed text or an empty path fails with setup_opencode_config_invalid;
// a path through a value that is not an object fails with
// setup_opencode_config_conflict; a name on the path held twice in its object
// fails with setup_host_config_conflict, as its removal would.
Result<std::string> hostSetConfiguration(std::string_view text, const std::vector<std::string>& path,
                                         const protocol::Value& value);

// The text with the array at path (member names, outermost first; it must be
// there, held once, with at least one element) edited element by element:
// elements[i] is what becomes of the i-th element (none: it goes, with its
// separator), and appended values follow the last element that stays. An
// element that stays equal keeps its bytes, the separators between the
// elements that stay are the person's own, and new values are written on the
// element's line; a list left with nothing is written []. A count that does
// not match fails with setup_opencode_config_invalid.
Result<std::string> hostEditArray(std::string_view text, const std::vector<std::string>& path,
                                  const std::vector<std::optional<protocol::Value>>& elements,
                                  const std::vector<protocol::Value>& appended);

// The text without the member at path: setup_host_config_conflict when a name
// on the path occurs twice in its object, when the path leads through a value
// that is not an object or when a separating comma is missing;
// setup_host_config_changed when the member is not there. Comments around the
// member stay; a member that sits as hostSetConfiguration inserted it leaves
// the bytes that stood there before the insert.
Result<std::string> hostRemoveConfiguration(std::string_view text, const std::vector<std::string>& path);

// The failure as the file of a host other than OpenCode reports it: the
// codes this editor and the host file writes name after OpenCode
// (setup_opencode_config_invalid, _conflict, _changed) become the hosts'
// own setup_host_config_invalid, _conflict and _changed; any other failure
// is returned as it is.
fault::Error hostFileFailure(fault::Error error);

template <class T>
Result<T> asHostFileResult(Result<T> result) {
    if (result) return result;
    return std::unexpected(hostFileFailure(std::move(result).error()));
}

}  // namespace nimbra::native
