// The command an admin job runs: its program and argument list, built from
// the job type and the client's parameters.
//
// Client values never pass through a shell: each is one argument of its
// own, right after its flag, exactly as it arrived (surrounding white space
// included). White space only decides whether a value is blank, and blank
// means empty or made of Unicode white space alone. The programs come from
// OSM_IMPORTER_BIN and DEPLOY_SCRIPT_PATH, read anew at every build.
//
// Thread safety: free functions; they read the environment and change
// nothing.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace ostrane::admin {

// Parameter name to value, as the client sent them.
using JobParameters = std::unordered_map<std::string, std::string>;

struct JobCommand {
  std::string program;  // a name without "/" is looked up on PATH
  std::vector<std::string> args;

  bool operator==(const JobCommand&) const = default;
};

// The importer when OSM_IMPORTER_BIN is unset.
inline constexpr std::string_view default_importer_program = "osm-importer";
// The container image reference handed to the deploy script when the job
// has no "registry_image" parameter.
inline constexpr std::string_view default_deploy_image = "ostrane:latest";

// True when `value` is empty or holds only Unicode white space.
bool is_blank(std::string_view value);

// The value of `name`, unchanged, when present and not blank; otherwise the
// error "Missing required parameter '<name>'".
common::Result<std::string> required_param(const JobParameters& parameters, std::string_view name);

// The command of "import_osm", "import_ev" or "deploy_ostrane". Errors (the
// job's failure text): a missing required parameter, "Invalid target '…'.
// Use local/master/production", the two DEPLOY_SCRIPT_PATH texts, and
// "Unsupported job type '…'" for any other type.
common::Result<JobCommand> build_job_command(std::string_view job_type, const JobParameters& parameters);

// "Unsupported job type '<job_type>'".
common::Error unsupported_job_type(std::string_view job_type);

// "<program> <arg> <arg>…", joined with single spaces and no quoting (the
// text of the job's "Executing: " log line).
std::string command_line_text(const JobCommand& command);

}  // namespace ostrane::admin
