// The benchmark process's own memory (Linux): its resident set now and at
// its peak since the last resetPeak, from /proc/self/status. A peak kept by
// getrusage only ever grows over the whole process, so that a case measured
// after another, or in its second repetition, would read no growth at all.
#pragma once

#include <malloc.h>

#include <fstream>
#include <string>
#include <string_view>

namespace nimbra::benchmemory {

// A line of /proc/self/status in KiB ("VmRSS", "VmHWM"); -1 when absent.
inline long statusKiB(std::string_view name) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':')
            return std::stol(line.substr(name.size() + 1));
    return -1;
}

// Hands the allocator's free pages back and starts a new peak from the
// resident set now, which it answers (KiB): statusKiB("VmHWM") afterwards
// less this is what the case itself grew by, in every repetition.
inline long resetPeak() {
    ::malloc_trim(0);
    std::ofstream("/proc/self/clear_refs") << "5";
    return statusKiB("VmRSS");
}

}  // namespace nimbra::benchmemory
