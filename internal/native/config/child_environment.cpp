// The filtered environment of child processes.
#include "native/config/child_environment.h"

extern char** environ;

namespace nimbra::native {

bool secretVariable(std::string_view name) {
    constexpr std::string_view prefix = "NIMBRA_A2A_PEER_";
    constexpr std::string_view suffix = "_TOKEN";
    return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) && name.ends_with(suffix);
}

std::vector<std::string> childEnvironment() {
    std::vector<std::string> out;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view line(*entry);
        if (secretVariable(line.substr(0, line.find('=')))) continue;
        out.emplace_back(line);
    }
    return out;
}

EnvironmentBlock::EnvironmentBlock(std::vector<std::string> entries) : entries_(std::move(entries)) {
    pointers_.reserve(entries_.size() + 1);
    for (auto& entry : entries_) pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

}  // namespace nimbra::native
