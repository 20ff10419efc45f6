// Command output: the process-wide output settings and the one result printer.
#include <cstdio>

#include "cmd/nimbra/cli.h"
#include "cmd/nimbra/internal.h"

namespace nimbra::cli {

namespace {
OutputSettings settings;
}  // namespace

const OutputSettings& outputSettings() {
    return settings;
}
OutputSettings& mutableOutputSettings() {
    return settings;
}

Result<void> printValue(const protocol::Value& value) {
    // Human mode prints JSON as well until the Chinese presentation takes over here.
    auto text = TRY(protocol::Encode(value));
    text += '\n';
    return writeStandardOutput(text);
}

Result<void> writeStandardOutput(std::string_view text) {
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return failPlain("write standard output failed");
    return {};
}

}  // namespace nimbra::cli
