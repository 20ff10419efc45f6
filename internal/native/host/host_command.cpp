// Finding a host's own command-line program on the search path.
#include "native/host/host_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "native/host/host_files.h"
#include "native/store/store.h"

namespace nimbra::native {

namespace {

// The first executable regular file named name in the PATH elements, an empty
// element meaning the working directory, as a shell would find it.
std::string searchPath(const std::string& name) {
    const char* env = std::getenv("PATH");
    std::string_view path = env != nullptr ? env : "";
    std::size_t start = 0;
    for (;;) {
        std::size_t colon = path.find(':', start);
        std::string_view element = path.substr(start, colon == std::string_view::npos ? colon : colon - start);
        std::string candidate = joinPath(element.empty() ? "." : element, name);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return {};
        start = colon + 1;
    }
}

}  // namespace

Result<HostCommand> resolveHostCommand(const std::string& name, const std::string& supplied) {
    std::string candidate = supplied.empty() ? searchPath(name) : supplied;
    if (candidate.empty() || candidate.front() != '/')
        return std::unexpected(hostConfigurationFailure("host_model_execution_unavailable"));
    return HostCommand{.program = candidate, .leadingArgs = {}};
}

}  // namespace nimbra::native
