// The session view every help tool answers with, and the basis keys a
// session has observed.
#pragma once

#include <set>
#include <string>

#include "protocol/json.h"

namespace nimbra::native {

// Every text of basisKeys (a non-text element as "") of the query records
// whose state is "ready" or "empty".
std::set<std::string> helpKnown(const protocol::Value& record);

// A new object: a copy of the record with the four help paths, the offers
// marked by whether their basis is still observed, and the fixed members
// localOnly, dataServiceProvidesModel, activeEntries, requestDefaults and
// warnings. The record is not changed.
protocol::Value helpView(const protocol::Value& record);

}  // namespace nimbra::native
