// The sandbox guard: registers a flow's folders, has its grants ensured, and checks the call.
#pragma once

#include "builtin_tools/path_constraints.hpp"
#include "builtin_tools/system_params.hpp"

#include <nlohmann/json.hpp>

#include <string_view>

namespace norvel::tools {

// Nothing when the call may run, else the text the call is refused with. A call without a flow
// id is not checked; a flow without security folders loses its registration and is not checked.
Refusal check_security_dirs(std::string_view tool_name, SystemParams const& params,
                            nlohmann::json const& arguments);

}  // namespace norvel::tools
