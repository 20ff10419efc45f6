// The answers of one JSON-RPC batch, gathered until the last one is in.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "mcp/wire.h"

namespace nimbra::mcp {

// The answers of one batch, written together as one array once every request
// of the batch has been answered.
class BatchAnswers {
public:
    // One more answer will come later (a tool call running on a worker).
    void expect() {
        std::lock_guard lock(mu_);
        ++open_;
    }
    // Keeps an answer (expected: announced by expect); returns the whole batch
    // answer when this was the last one.
    std::optional<std::string> add(std::string line, bool expected) {
        std::lock_guard lock(mu_);
        answers_.push_back(std::move(line));
        if (expected) --open_;
        return takeIfDone();
    }
    // Every element has been read; returns the whole answer when nothing is open.
    std::optional<std::string> seal() {
        std::lock_guard lock(mu_);
        sealed_ = true;
        return takeIfDone();
    }

private:
    std::optional<std::string> takeIfDone() {
        if (!sealed_ || open_ != 0 || answers_.empty()) return std::nullopt;
        std::string out = wire::batchLine(answers_);
        answers_.clear();
        return out;
    }

    std::mutex mu_;
    std::size_t open_ = 0;
    bool sealed_ = false;
    std::vector<std::string> answers_;
};

}  // namespace nimbra::mcp
