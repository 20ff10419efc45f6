// The "command" word: one menu command on the configured profile's runtime,
// answered by the native service.
#include <charconv>

#include "cmd/nimbra/flags.h"
#include "cmd/nimbra/internal.h"
#include "nativebridge/client.h"

namespace nimbra::cli {

namespace {

// A decimal integer from 1 to 5, an optional sign included.
bool menuStage(std::string_view text, int64_t& stage) {
    if (text.size() > 1 && text.front() == '+') text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), stage);
    return !text.empty() && ec == std::errc() && end == text.data() + text.size() && stage >= 1 && stage <= 5;
}

}  // namespace

Result<void> menuCommand(const Context& ctx, const std::vector<std::string>& args, const Wiring& wiring) {
    std::string path = environmentConfigurationPath();
    nativebridge::CommandInput input{.command = "open"};
    std::string stage = "1";
    FlagSet flags;
    flags.text("config", &path);
    flags.text("command", &input.command);
    flags.text("language", &input.language);
    flags.text("stage", &stage);
    TRY(flags.parseAll(args));
    if (!menuStage(stage, input.stage)) return invalidArguments();
    if (!input.language.empty() && input.language != "zh-CN" && input.language != "en-US") return invalidArguments();
    TRY(readConfiguration(wiring, path));
    TRY(nativebridge::Ensure(ctx, nativebridge::Options{.executable = "", .explicitStart = false}));
    nativebridge::Profile profile;
    profile.configurationPath = path;
    return printValue(TRY(nativebridge::Command(ctx, profile, input)));
}

}  // namespace nimbra::cli
