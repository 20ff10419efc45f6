// Deep copies of JSON objects and the record time stamp.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "protocol/json.h"

namespace nimbra::native {

// A deep copy of a JSON object through its JSON text (numbers become decimal
// text); any other value gives nothing.
template <class T>
std::optional<protocol::Value> recordClone(const T& value) {
    auto text = protocol::Encode(value);
    if (!text) return std::nullopt;
    auto parsed = protocol::Parse(*text);
    if (!parsed || !parsed->isObject()) return std::nullopt;
    return std::move(*parsed);
}

// The time in UTC as RFC 3339 with exactly three digits of milliseconds
// (truncated), e.g. 2026-03-04T05:06:07.089Z.
std::string localNow();
std::string formatLocalTime(std::chrono::system_clock::time_point t);

}  // namespace nimbra::native
