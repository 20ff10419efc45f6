// The task group of the business family: which tools it takes and where each
// call goes.
#include "native/remote/remote_facts.h"

namespace nimbra::native {

using protocol::Value;

bool remoteTaskSelected(std::string_view tool) {
    return tool.starts_with("nimbra_task_v2_") || tool == "nimbra_tasks_v2_query" ||
           tool == "nimbra_task_material_prepare" || tool == "nimbra_task_material_status" ||
           tool == "nimbra_participation_v2_propose" || tool == "nimbra_participation_v2_event";
}

Result<remoteRequest> remoteTaskRequest(std::string_view tool, const Value& input) {
    return remoteRouteRequest(
        {
            {"nimbra_tasks_v2_query", "POST", "/v2/tasks/query", "", ""},
            {"nimbra_task_v2_get", "GET", "/v2/tasks/", "taskId", ""},
            {"nimbra_task_v2_create", "POST", "/v2/tasks", "", ""},
            {"nimbra_task_v2_event", "POST", "/v2/tasks/", "taskId", "/events"},
            {"nimbra_participation_v2_propose", "POST", "/v2/tasks/", "taskId", "/participations"},
            {"nimbra_participation_v2_event", "POST", "/v2/participations/", "participationId", "/events"},
            {"nimbra_task_v2_receipt", "POST", "/v2/tasks/receipt", "", ""},
            {"nimbra_task_v2_owner_read_prepare", "POST", "/v2/tasks/", "taskId", "/owner-read/prepare"},
            {"nimbra_task_v2_owner_read", "POST", "/v2/tasks/", "taskId", "/owner-read"},
            {"nimbra_task_v2_owner_control_prepare", "POST", "/v2/tasks/", "taskId", "/owner-control/prepare"},
            {"nimbra_task_v2_owner_control", "POST", "/v2/tasks/", "taskId", "/owner-control"},
            {"nimbra_task_material_prepare", "POST", "/v2/task-materials/prepare", "", ""},
            {"nimbra_task_material_status", "GET", "/v2/tasks/", "taskId", "/materials/status"},
        },
        tool, input);
}

}  // namespace nimbra::native
