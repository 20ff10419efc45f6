// Conventional flag parsing: "-name" or "--name", the value after "=" or as the
// next argument; parsing stops at the first argument that is not a flag.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "fault/fault.h"

namespace nimbra::cli {

class FlagSet {
public:
    // A text flag; target keeps its default unless the flag is given.
    void text(const std::string& name, std::string* target) { texts_[name] = target; }
    // A boolean flag: "-name" sets true, "-name=false" false.
    void boolean(const std::string& name, bool* target) { booleans_[name] = target; }

    // Parses the flags; unknown flags, missing or bad values and help requests
    // fail with native_arguments_invalid. The rest is in remaining().
    Result<void> parse(const std::vector<std::string>& args);
    const std::vector<std::string>& remaining() const { return remaining_; }
    // The names of the flags that were given, whatever their values.
    const std::set<std::string>& supplied() const { return supplied_; }

    // parse, then nothing may be left over.
    Result<void> parseAll(const std::vector<std::string>& args);

private:
    std::map<std::string, std::string*> texts_;
    std::map<std::string, bool*> booleans_;
    std::vector<std::string> remaining_;
    std::set<std::string> supplied_;
};

// The failure of malformed arguments; word, when given, is the argument at
// fault (an unknown flag, a value it refuses, one left over), which a failed
// command names (argumentAtFault).
std::unexpected<fault::Error> invalidArguments(std::string_view word = {});

// err naming argument as the one at fault; its code stays err's. The
// outermost argument named wins.
fault::Error atFault(fault::Error err, std::string_view argument);

// The argument a failure names (invalidArguments, atFault), empty when it
// names none.
std::string argumentAtFault(const fault::Error& err);

}  // namespace nimbra::cli
