/*
 * Turns a job type and the client's parameters into a program and its argument list.
 * build_job_command picks the builder for the type; that builder fills in defaults, refuses
 * missing values and lays the arguments out in a fixed order. Nothing is started here. Each value
 * stays one element of the list, so spaces or quotes in it never split it into several arguments.
 */
#include "ostrane/admin/job_command.h"

#include <array>
#include <optional>
#include <utility>

#include "common/env.h"
#include "velmora-routing/charging.h"

namespace ostrane::admin {
namespace {

// The value of `name` when the client sent it (possibly empty).
std::optional<std::string> lookup(const JobParameters& parameters, std::string_view name) {
  auto it = parameters.find(std::string(name));
  if (it == parameters.end()) return std::nullopt;
  return it->second;
}

// The fallback stands in only for an absent parameter. One sent empty is kept as it is, so an
// empty "target" is refused by import_osm_command and does not become "production".
std::string lookup_or(const JobParameters& parameters, std::string_view name, std::string_view fallback) {
  return lookup(parameters, name).value_or(std::string(fallback));
}

std::string importer_program() {
  return common::env_var("OSM_IMPORTER_BIN").value_or(std::string(default_importer_program));
}

common::Result<JobCommand> import_osm_command(const JobParameters& parameters) {
  JobCommand command{importer_program(), {}};
  auto file = required_param(parameters, "file");
  if (!file.ok()) return std::move(file).error();
  const std::string config_dir = lookup_or(parameters, "config_dir", "config");
  const std::string target = lookup_or(parameters, "target", "production");
  if (target != "local" && target != "master" && target != "production") {
    return common::Error("Invalid target '" + target + "'. Use local/master/production");
  }
  // With only file=a.pbf sent, the arguments are: import --file a.pbf --config-dir config --target
  // production.
  command.args = {"import", "--file", std::move(file.value()), "--config-dir", config_dir, "--target", target};
  // Fixed order, whatever order the client's map has.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 5> optional_flags = {{
      {"source_label", "--source-label"},
      {"region_label", "--region-label"},
      {"storage_mode", "--storage-mode"},
      {"boundary_mode", "--boundary-mode"},
      {"admin_levels", "--admin-levels"},
  }};
  for (const auto& [name, flag] : optional_flags) {
    auto value = lookup(parameters, name);
    // A blank value counts as not sent, so its flag is left out too; a flag without its value
    // would make the importer take the next flag as the value. Values that are not blank go on
    // untrimmed.
    if (!value || is_blank(*value)) continue;
    command.args.emplace_back(flag);
    command.args.push_back(std::move(*value));
  }
  return command;
}

common::Result<JobCommand> import_ev_command(const JobParameters& parameters) {
  JobCommand command{importer_program(), {}};
  const std::string config_dir = lookup_or(parameters, "config_dir", "config");
  const std::string target = lookup_or(parameters, "target", "production");
  // The client's name for this file is "gpx_file", which is also the name in the error, while the
  // importer receives it under --file.
  auto gpx_file = required_param(parameters, "gpx_file");
  if (!gpx_file.ok()) return std::move(gpx_file).error();
  command.args = {"export-charging-overlay", "--config-dir", config_dir, "--target", target,
                  "--file", std::move(gpx_file.value())};
  return command;
}

common::Result<JobCommand> deploy_command(const JobParameters& parameters) {
  auto script = common::env_var("DEPLOY_SCRIPT_PATH");
  // The script path comes from the server's environment alone; the client can choose only the
  // image argument. Unset and blank are told apart so that the operator sees which one to mend.
  if (!script) {
    return common::Error(
        "DEPLOY_SCRIPT_PATH is not set; ostrane is not deployed via Docker. Set it to your on-vehicle update "
        "script if you use this job.");
  }
  if (is_blank(*script)) return common::Error("DEPLOY_SCRIPT_PATH is empty");
  // bash takes the first argument as the script to run, and the script sees the image as $1. The
  // file therefore needs no execute permission.
  return JobCommand{"bash", {std::move(*script), lookup_or(parameters, "registry_image", default_deploy_image)}};
}

}  // namespace

bool is_blank(std::string_view value) { return velmora_routing::trim_white_space(value).empty(); }

// White space is trimmed for the test only: " a.pbf" is returned with its leading space, while "
// " is refused like an absent parameter.
common::Result<std::string> required_param(const JobParameters& parameters, std::string_view name) {
  auto value = lookup(parameters, name);
  if (!value || is_blank(*value)) return common::Error("Missing required parameter '" + std::string(name) + "'");
  return std::move(*value);
}

// Job types match exactly, case included; any other text ends in the unsupported error.
common::Result<JobCommand> build_job_command(std::string_view job_type, const JobParameters& parameters) {
  if (job_type == "import_osm") return import_osm_command(parameters);
  if (job_type == "import_ev") return import_ev_command(parameters);
  if (job_type == "deploy_ostrane") return deploy_command(parameters);
  return unsupported_job_type(job_type);
}

common::Error unsupported_job_type(std::string_view job_type) {
  return common::Error("Unsupported job type '" + std::string(job_type) + "'");
}

// For reading, not for running: arguments are joined without quotes, so the single argument "a b"
// looks the same as the two arguments "a" and "b".
std::string command_line_text(const JobCommand& command) {
  std::string text = command.program;
  for (const std::string& arg : command.args) {
    text += ' ';
    text += arg;
  }
  return text;
}

}  // namespace ostrane::admin
