// The project group of the business family: which tools it takes and where
// each call goes.
#include "native/remote/remote_facts.h"

namespace nimbra::native {

using protocol::Value;

bool remoteProjectSelected(std::string_view tool) { return tool.starts_with("nimbra_project_v2_"); }

Result<remoteRequest> remoteProjectRequest(std::string_view tool, const Value& input) {
    return remoteRouteRequest(
        {
            {"nimbra_project_v2_query", "POST", "/v2/projects/query", "", ""},
            {"nimbra_project_v2_get", "GET", "/v2/projects/", "projectId", ""},
            {"nimbra_project_v2_event", "POST", "/v2/projects", "", ""},
            {"nimbra_project_v2_preferences", "POST", "/v2/projects/", "projectId", "/preferences/read", true},
            {"nimbra_project_v2_preferences_save", "POST", "/v2/projects/", "projectId", "/preferences/save"},
        },
        tool, input);
}

}  // namespace nimbra::native
