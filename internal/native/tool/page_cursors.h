// The members by which a page of a list says where the list goes on, each
// with the argument the tool takes it back as: the one list of them.
#pragma once

#include <array>
#include <string_view>

namespace nimbra::native {

struct PageCursor {
    // The answer's member.
    std::string_view member;
    // The tool's argument that takes it: after (or the work read's
    // afterSequence) onwards, before backwards.
    std::string_view argument;
};

// In the order a page's cursor is looked for; a member listed twice is given
// back as the first of its arguments the tool has.
inline constexpr std::array<PageCursor, 5> kPageCursors{{
    {"nextAfter", "after"},
    {"nextAfter", "afterSequence"},
    {"next", "after"},
    {"nextCursor", "after"},
    {"previous", "before"},
}};

}  // namespace nimbra::native
