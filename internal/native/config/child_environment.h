// The environment every child process of Nimbra starts with: this process's
// own, without the secrets it holds for itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace nimbra::native {

// Whether a variable holds a secret of this process that no child may see: the
// bearer credential of a configured A2A peer (NIMBRA_A2A_PEER_<NAME>_TOKEN,
// the only form the configuration accepts for a credential variable).
bool secretVariable(std::string_view name);

// This process's environment as "NAME=value" entries, in order, without the
// secret variables. Every child is started with it (or with entries built on
// it); nothing is inherited unfiltered.
std::vector<std::string> childEnvironment();

// Entries held together with the null-terminated array exec and posix_spawn
// take; childEnvironment() unless given others.
class EnvironmentBlock {
public:
    EnvironmentBlock() : EnvironmentBlock(childEnvironment()) {}
    explicit EnvironmentBlock(std::vector<std::string> entries);
    EnvironmentBlock(const EnvironmentBlock&) = delete;
    EnvironmentBlock& operator=(const EnvironmentBlock&) = delete;

    char** envp() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

}  // namespace nimbra::native
