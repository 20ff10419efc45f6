// The managed TOML block: building it, finding it again and taking it out.
#include "native/host/host_configuration_codex.h"

#include <re2/re2.h>

#include <cerrno>

#include "native/host/host_files.h"
#include "protocol/json.h"

namespace nimbra::native {

namespace {

std::string markerLine(std::string_view marker, std::string_view eol) { return std::string(marker) + std::string(eol); }

// A JSON string that TOML reads as the same text: JSON leaves DEL raw, which
// TOML refuses in a basic string.
std::string tomlString(std::string_view text) {
    std::string json;
    protocol::appendQuoted(json, text);
    std::string out;
    out.reserve(json.size());
    for (char c : json) {
        if (c == '\x7f')
            out += "\\u007F";
        else
            out += c;
    }
    return out;
}

std::size_t occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
        ++count;
    return count;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t start = 0;
    for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, start)) {
        out.append(text.substr(start, at - start));
        out.append(to);
        start = at + from.size();
    }
    out.append(text.substr(start));
    return out;
}

std::string_view trimmed(std::string_view line) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    auto first = line.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    auto last = line.find_last_not_of(blanks);
    return line.substr(first, last - first + 1);
}

// Whether the text after a removed block begins, past blank and comment
// lines, with a table header (or has nothing else at all).
bool restStartsWithTable(std::string_view rest) {
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('\n', start);
        auto line = trimmed(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (!line.empty() && line.front() != '#') return line.front() == '[';
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return true;
}

}  // namespace

Result<std::string> managedCodexBlock(const HostConfigurationInput& input) {
    auto executable = TRY(hostCandidate(input.packageDirectory));
    auto launch = hostServerLaunch(input, executable);
    std::string block = markerLine(kCodexBeginMarker, "\n");
    block += "[mcp_servers.nimbra]\n";
    block += "command = " + tomlString(launch.command) + "\n";
    block += "args = [";
    for (std::size_t i = 0; i < launch.args.size(); ++i) {
        if (i > 0) block += ',';
        block += tomlString(launch.args[i]);
    }
    block += "]\n";
    if (!input.localOnly) {
        block += "\n[mcp_servers.nimbra.env]\n";
        block += "NIMBRA_NATIVE_CONFIG = " + tomlString(input.configPath) + "\n";
    }
    block += markerLine(kCodexEndMarker, "\n");
    return block;
}

bool codexBlockWellFormed(std::string_view block) {
    return block.starts_with(markerLine(kCodexBeginMarker, "\n")) && block.ends_with(markerLine(kCodexEndMarker, "\n"));
}

bool codexHasManagedMarker(std::string_view text) {
    return text.find(kCodexBeginMarker) != std::string_view::npos ||
           text.find(kCodexEndMarker) != std::string_view::npos;
}

bool codexNimbraSection(std::string_view text) {
    static const re2::RE2 section(
        R"((?m)^\s*\[\s*(mcp_servers|"mcp_servers"|'mcp_servers')\s*\.\s*(nimbra|"nimbra"|'nimbra')\s*(\.|\]))");
    return RE2::PartialMatch(text, section);
}

std::pair<std::string, bool> removeRecordedCodexBlock(std::string_view text, std::string_view recorded) {
    std::pair<std::string, bool> unchanged{std::string(text), false};
    if (!codexBlockWellFormed(recorded)) return unchanged;

    std::string block(recorded);
    std::string begin = markerLine(kCodexBeginMarker, "\n");
    std::string end = markerLine(kCodexEndMarker, "\n");
    if (text.find(markerLine(kCodexBeginMarker, "\r\n")) != std::string_view::npos) {
        block = replaceAll(block, "\n", "\r\n");
        begin = markerLine(kCodexBeginMarker, "\r\n");
        end = markerLine(kCodexEndMarker, "\r\n");
    }
    if (occurrences(text, begin) != 1 || occurrences(text, end) != 1) return unchanged;

    std::string_view body = std::string_view(block).substr(0, block.size() - end.size());
    auto bodyAt = text.find(body);
    if (bodyAt == std::string_view::npos || text.find(body, bodyAt + 1) != std::string_view::npos) return unchanged;
    auto endAt = text.find(end);
    if (endAt < bodyAt + body.size()) return unchanged;

    std::string rest(text.substr(bodyAt + body.size()));
    rest.erase(endAt - (bodyAt + body.size()), end.size());
    if (!restStartsWithTable(rest)) return unchanged;

    std::string result(text.substr(0, bodyAt));
    result += rest;
    if (codexNimbraSection(result)) return unchanged;
    return {std::move(result), true};
}

Result<std::string> UpdateCodexNativeConfiguration(const std::string& path, std::string_view recorded,
                                                   const HostConfigurationInput& input) {
    if (!path.starts_with('/')) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    TRY(hostCandidate(input.packageDirectory));
    if (!input.localOnly) {
        if (!input.configPath.starts_with('/')) return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
        TRY(hostFile(input.configPath));
    }

    std::string read;
    bool fresh = false;
    if (auto kind = hostFile(path); !kind) {
        if (!hostErrno(kind.error(), ENOENT)) return std::unexpected(kind.error());
        fresh = true;
    } else {
        read = TRY(hostReadFile(path));
    }

    std::string text = read;
    if (!recorded.empty()) {
        if (!codexBlockWellFormed(recorded)) return std::unexpected(hostConfigurationFailure("setup_host_config_changed"));
        if (codexHasManagedMarker(text)) {
            auto [without, removed] = removeRecordedCodexBlock(text, recorded);
            if (!removed) return std::unexpected(hostConfigurationFailure("setup_host_config_changed"));
            text = std::move(without);
        }
    }
    if (codexHasManagedMarker(text) || codexNimbraSection(text))
        return std::unexpected(hostConfigurationFailure("setup_host_config_conflict"));

    auto block = TRY(managedCodexBlock(input));
    if (!text.empty() && !text.ends_with('\n')) text += '\n';
    // One blank line before the block; the one a removed block leaves behind
    // is reused, so repairs do not grow the file.
    if (text != "\n" && !text.ends_with("\n\n")) text += '\n';
    text += block;

    if (fresh)
        TRY(hostWriteNew(path, text));
    else
        TRY(hostReplaceSelected(path, text, read));
    return block;
}

namespace {

// The file's text as read and without the recorded block; absent when there
// is nothing to remove.
struct CodexRemoval {
    std::string read, without;
};

Result<std::optional<CodexRemoval>> plannedCodexRemoval(const std::string& path, std::string_view recorded) {
    if (!path.starts_with('/') || !codexBlockWellFormed(recorded))
        return std::unexpected(hostConfigurationFailure("setup_path_invalid"));
    if (auto kind = hostFile(path); !kind) {
        if (hostErrno(kind.error(), ENOENT)) return std::nullopt;
        return std::unexpected(kind.error());
    }
    auto read = TRY(hostReadFile(path));
    if (!codexHasManagedMarker(read)) return std::nullopt;
    auto [without, removed] = removeRecordedCodexBlock(read, recorded);
    if (!removed) return std::unexpected(hostConfigurationFailure("setup_host_config_changed"));
    return CodexRemoval{.read = std::move(read), .without = std::move(without)};
}

}  // namespace

Result<void> CheckCodexNativeRemoval(const std::string& path, std::string_view recorded) {
    TRY(plannedCodexRemoval(path, recorded));
    return {};
}

Result<void> RemoveCodexNativeConfiguration(const std::string& path, std::string_view recorded) {
    auto removal = TRY(plannedCodexRemoval(path, recorded));
    if (!removal) return {};
    return hostReplaceSelected(path, removal->without, removal->read);
}

}  // namespace nimbra::native
