// The coloured accent of the set-up dialogue: chosen from the terminal's
// colour capabilities and background, and left out wherever colour could harm.
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <string>

#include "cmd/nimbra/internal.h"

namespace nimbra::cli {

namespace {

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// COLORFGBG ends with the background colour; 7 and 9 to 15 are light ones.
bool lightBackground() {
    std::string value = environment("COLORFGBG");
    if (auto semicolon = value.rfind(';'); semicolon != std::string::npos) value.erase(0, semicolon + 1);
    if (value.size() > 1 && value[0] == '+') value.erase(0, 1);
    int colour = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), colour);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size()) return false;
    return colour >= 7 && colour <= 15 && colour != 8;
}

}  // namespace

std::string setupAccent(std::FILE* output) {
    if (!outputSettings().human || !environment("NO_COLOR").empty()) return "";
    std::string term = environment("TERM");
    if (term.empty() || term == "dumb") return "";
    struct stat st {};
    if (output == nullptr || ::fstat(::fileno(output), &st) != 0 || !S_ISCHR(st.st_mode)) return "";
    bool light = lightBackground();
    std::string colourTerm = environment("COLORTERM");
    if (colourTerm == "truecolor" || colourTerm == "24bit" || std::getenv("WT_SESSION") != nullptr)
        return light ? "\33[38;2;164;65;104m" : "\33[38;2;239;179;207m";
    if (term.find("256color") != std::string::npos) return light ? "\33[38;5;132m" : "\33[38;5;218m";
    return "\33[35m";
}

void setupHeading(std::FILE* output, std::string_view title) {
    std::string accent = setupAccent(output);
    if (accent.empty()) return;
    std::string line = accent + "澄屿 / ORV NIMBRA\33[0m  " + std::string(title) + "\n";
    std::fwrite(line.data(), 1, line.size(), output);
    std::fflush(output);
}

void setupHostOption(int number, std::string_view label) {
    std::string accent = setupAccent(stderr);
    std::string line = accent.empty() ? std::to_string(number) + ". " + std::string(label) + "\n"
                                      : accent + std::to_string(number) + ".\33[0m " + std::string(label) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}  // namespace nimbra::cli
