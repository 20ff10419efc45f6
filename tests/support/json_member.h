// Reading the members of a JSON answer in a test without trusting that the
// step that produced it went well.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "protocol/json.h"

namespace nimbra::testsupport {

// The member at path (the names of nested objects) of value. When one is
// missing the running test fails, naming it, and the answer is null: reading
// null as a string, a boolean or an array throws, which ends the test as a
// failure too. A step that went wrong earlier (a full disk, a command refused)
// so ends the test with its own failures instead of a dereference of nothing.
inline const protocol::Value& member(const protocol::Value& value, std::initializer_list<std::string_view> path) {
    static const protocol::Value none;
    const protocol::Value* at = &value;
    std::string walked;
    for (std::string_view name : path) {
        walked += walked.empty() ? "" : ".";
        walked += name;
        at = at->find(name);
        if (at == nullptr) {
            ADD_FAILURE() << "the answer has no member " << walked;
            return none;
        }
    }
    return *at;
}

}  // namespace nimbra::testsupport
