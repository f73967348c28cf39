// Job commands: argument lists per job type, the order in which failures are
// found, blank values (Unicode white space) and untrimmed values.
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ostrane/admin/job_command.h"

namespace ostrane::admin {
namespace {

using Args = std::vector<std::string>;

// Sets or removes an environment variable for one test.
class ScopedEnv {
 public:
  // Passing no value removes the variable, while an empty string sets it to empty. The commands
  // under test tell these two apart.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    // The old value is copied before the change, because the pointer from getenv may no longer be
    // valid once the variable is set again.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Puts back the state found by the constructor. A variable that was not set before is removed
  // again and not left empty.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept and it is used again in the destructor, so the name has to live as
  // long as the object. The tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

struct Case {
  std::string name;
  std::string job_type;
  JobParameters parameters;
  // Left empty in the cases that expect a failure, where it is not compared.
  JobCommand want;          // when want_error is empty
  std::string want_error;   // the failure text
};

TEST(JobCommandTest, ImportCommandsAndTheirFailures) {
  // With the variable removed, the expected program is the default "osm-importer", whatever the
  // environment of the test run holds.
  ScopedEnv importer("OSM_IMPORTER_BIN", std::nullopt);
  // White space outside ASCII, which a check for blanks and tabs alone would take for a real
  // value.
  const std::string nbsp = "\u00a0", ideographic = "\u3000", en_quad = "\u2000";
  // Blankness only decides whether a file is missing or an optional flag is left out; a value that
  // is used keeps its blanks, as " alps " does. config_dir and target take their defaults only
  // when absent, so an empty config_dir is passed on as an empty argument. For import_osm an empty
  // target is refused, while import_ev passes it through unchecked. The flags come in a fixed
  // order, not in that of the parameters, and unknown parameters are ignored.
  const std::vector<Case> cases = {
      {"osm defaults", "import_osm", {{"file", "a.pbf"}},
       {"osm-importer", Args{"import", "--file", "a.pbf", "--config-dir", "config", "--target", "production"}}, ""},
      {"osm value passed untrimmed and whole", "import_osm", {{"file", " a b.pbf ; touch x"}, {"target", "local"}},
       {"osm-importer", Args{"import", "--file", " a b.pbf ; touch x", "--config-dir", "config", "--target", "local"}},
       ""},
      {"osm optional flags in fixed order, blank ones left out", "import_osm",
       {{"admin_levels", "2,4"}, {"boundary_mode", "strict"}, {"storage_mode", nbsp + ideographic},
        {"region_label", " alps "}, {"source_label", ""}, {"file", "f"}, {"config_dir", ""}, {"target", "master"},
        {"unknown", "x"}},
       {"osm-importer", Args{"import", "--file", "f", "--config-dir", "", "--target", "master", "--region-label",
                             " alps ", "--boundary-mode", "strict", "--admin-levels", "2,4"}},
       ""},
      {"osm file of Unicode white space is missing", "import_osm", {{"file", " " + en_quad + "\t"}}, {},
       "Missing required parameter 'file'"},
      {"osm file checked before the target", "import_osm", {{"target", "bad"}}, {},
       "Missing required parameter 'file'"},
      {"osm target is case-sensitive", "import_osm", {{"file", "f"}, {"target", "Production"}}, {},
       "Invalid target 'Production'. Use local/master/production"},
      {"osm target is not trimmed", "import_osm", {{"file", "f"}, {"target", "local "}}, {},
       "Invalid target 'local '. Use local/master/production"},
      {"osm empty target is invalid", "import_osm", {{"file", "f"}, {"target", ""}}, {},
       "Invalid target ''. Use local/master/production"},
      {"ev takes any target, file last", "import_ev", {{"gpx_file", "t.gpx"}, {"target", ""}},
       {"osm-importer", Args{"export-charging-overlay", "--config-dir", "config", "--target", "", "--file", "t.gpx"}},
       ""},
      {"ev without gpx_file", "import_ev", {{"file", "a.pbf"}}, {}, "Missing required parameter 'gpx_file'"},
      {"other type", "Import_ev", {}, {}, "Unsupported job type 'Import_ev'"},
  };
  for (const Case& c : cases) {
    auto got = build_job_command(c.job_type, c.parameters);
    if (c.want_error.empty()) {
      // Stops the test here because the result is dereferenced on the next lines.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().what();
      EXPECT_EQ(got->program, c.want.program) << c.name;
      EXPECT_EQ(got->args, c.want.args) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().what(), c.want_error) << c.name;
    }
  }
}

TEST(JobCommandTest, ImporterProgramIsReadAtEveryBuildAndUsedUnchanged) {
  const JobParameters parameters = {{"file", "f"}};
  {
    ScopedEnv importer("OSM_IMPORTER_BIN", " /opt/imp ");
    // The blanks around the path stay, in line with the parameter values. The enclosing block ends
    // the setting before the next value is tried.
    EXPECT_EQ(build_job_command("import_osm", parameters)->program, " /opt/imp ");
  }
  {
    ScopedEnv importer("OSM_IMPORTER_BIN", "\xff");  // not UTF-8: counts as unset
    EXPECT_EQ(build_job_command("import_ev", {{"gpx_file", "g"}})->program, "osm-importer");
  }
}

TEST(JobCommandTest, DeployRunsTheScriptWithBash) {
  {
    ScopedEnv script("DEPLOY_SCRIPT_PATH", std::nullopt);
    // An unset variable and a blank one give different messages, so the two cases are checked
    // apart.
    auto got = build_job_command("deploy_ostrane", {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().what(),
              "DEPLOY_SCRIPT_PATH is not set; ostrane is not deployed via Docker. Set it to your on-vehicle update "
              "script if you use this job.");
  }
  // The three values are empty, ASCII white space and an ideographic space, and they all count as
  // blank.
  for (const char* blank : {"", " \t", "\u3000"}) {
    ScopedEnv script("DEPLOY_SCRIPT_PATH", blank);
    auto got = build_job_command("deploy_ostrane", {});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().what(), "DEPLOY_SCRIPT_PATH is empty");
  }
  ScopedEnv script("DEPLOY_SCRIPT_PATH", " /opt/deploy.sh");
  // The script is the first argument of bash, its leading blank included, and the default image is
  // used when registry_image is absent.
  EXPECT_EQ(*build_job_command("deploy_ostrane", {}),
            (JobCommand{"bash", {" /opt/deploy.sh", std::string(default_deploy_image)}}));
  // An empty image was given, not left out, so it stays as an empty argument and does not take the
  // default.
  EXPECT_EQ(*build_job_command("deploy_ostrane", {{"registry_image", ""}}), (JobCommand{"bash", {" /opt/deploy.sh", ""}}));
  EXPECT_EQ(*build_job_command("deploy_ostrane", {{"registry_image", "reg/img:1"}}),
            (JobCommand{"bash", {" /opt/deploy.sh", "reg/img:1"}}));
}

TEST(JobCommandTest, CommandLineTextJoinsWithSingleSpacesUnquoted) {
  // The empty argument shows up as two spaces in a row, and "a b" looks like two arguments. The
  // text is for reading and cannot be split back into the argument list.
  EXPECT_EQ(command_line_text({"bash", {"/s.sh", "", "a b"}}), "bash /s.sh  a b");
}

}  // namespace
}  // namespace ostrane::admin
