// Flag parsing of the command words.
#include "cmd/nimbra/flags.h"

#include "cmd/nimbra/failure_advice.h"

#include <optional>

namespace nimbra::cli {

namespace {
constexpr std::string_view kArgumentKind = "argument";
}

std::unexpected<fault::Error> invalidArguments(std::string_view word) {
    fault::Error err("native_arguments_invalid", 400);
    if (!word.empty()) err = std::move(err).tagged(std::string(kArgumentKind), std::string(word));
    return std::unexpected(std::move(err));
}

fault::Error atFault(fault::Error err, std::string_view argument) {
    return fault::Error::wrap("argument at fault", std::move(err))
        .tagged(std::string(kArgumentKind), std::string(argument));
}

std::string argumentAtFault(const fault::Error& err) {
    const fault::Error* argument = err.find(kArgumentKind);
    return argument != nullptr ? argument->detail() : std::string();
}

Result<void> FlagSet::parse(const std::vector<std::string>& args) {
    std::size_t i = 0;
    for (; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) {  // "--" ends the flags
            ++i;
            break;
        }
        std::string name = arg.substr(dashes);
        if (name.empty() || name[0] == '-' || name[0] == '=') return invalidArguments(arg);
        std::optional<std::string> value;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        if (auto b = booleans_.find(name); b != booleans_.end()) {
            if (!value || *value == "true" || *value == "1" || *value == "t" || *value == "T" || *value == "TRUE" ||
                *value == "True") {
                *b->second = true;
            } else if (*value == "false" || *value == "0" || *value == "f" || *value == "F" || *value == "FALSE" ||
                       *value == "False") {
                *b->second = false;
            } else {
                return invalidArguments(arg);
            }
            supplied_.insert(name);
            continue;
        }
        auto t = texts_.find(name);
        if (t == texts_.end()) return invalidArguments(arg);  // unknown flags and -h/-help alike
        if (!value) {
            if (i + 1 >= args.size()) return std::unexpected(flagValueMissing(arg));
            value = args[++i];
        }
        *t->second = *value;
        supplied_.insert(name);
    }
    remaining_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return {};
}

Result<void> FlagSet::parseAll(const std::vector<std::string>& args) {
    TRY(parse(args));
    if (!remaining_.empty()) return invalidArguments(remaining_.front());
    return {};
}

}  // namespace nimbra::cli
