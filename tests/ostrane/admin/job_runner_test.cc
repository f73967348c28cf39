// The job runner with real child processes (small bash scripts in place of
// the importer and the deploy script), and the splitting of their output
// into log lines.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/utf8.h"
#include "ostrane/admin/job_runner.h"
#include "tests/ostrane/admin/admin_fixture.h"

namespace ostrane::admin {
namespace {

using test_support::AdminFixture;
using test_support::eventually;
using test_support::is_final;
using test_support::log_lines;
using test_support::read_file;
using Lines = std::vector<std::string>;

// Feeds `chunks` one after the other, then ends the stream.
Lines split(const std::vector<std::string>& chunks) {
  // One splitter serves the whole stream, since it carries an unfinished line from one chunk to
  // the next.
  JobOutputLines splitter;
  Lines out;
  for (const std::string& chunk : chunks) {
    // feed() returns the lines that this chunk completed, which may be none or several.
    for (std::string& line : splitter.feed(chunk)) out.push_back(std::move(line));
  }
  // The end of the stream completes a last line that had no line feed.
  for (std::string& line : splitter.finish()) out.push_back(std::move(line));
  return out;
}

TEST(JobOutputLinesTest, LineEndsAndInvalidBytes) {
  struct Case {
    std::string name;
    std::vector<std::string> chunks;
    Lines want;
  };
  // Bytes are decoded once the line is put together, so "\xc3" and "\xa9" in two chunks still give
  // one character. The two invalid bytes \xff\xfe give two replacement characters, while the cut
  // sequence \xe2\x82 gives one. A carriage return is dropped only directly before a line feed,
  // even if that comes in the next chunk; at the end of the stream it stays.
  const std::vector<Case> cases = {
      {"nothing", {}, {}},
      {"one line", {"a\n"}, {"a"}},
      {"last line without line feed", {"a\nb"}, {"a", "b"}},
      {"empty lines count", {"\n\na\n"}, {"", "", "a"}},
      {"carriage return before line feed dropped once", {"a\r\r\nb\r\n"}, {"a\r", "b"}},
      {"lone carriage return stays", {"a\rb\n", "\r"}, {"a\rb", "\r"}},
      {"line across chunks", {"ab", "c\nd", "e"}, {"abc", "de"}},
      {"carriage return and line feed in two chunks", {"a\r", "\n"}, {"a"}},
      {"character across chunks", {"\xc3", "\xa9\n"}, {"é"}},
      {"invalid bytes become U+FFFD", {"bad \xff\xfe x\n", "ok\n"}, {"bad \uFFFD\uFFFD x", "ok"}},
      {"cut sequence at the end", {"\xe2\x82"}, {"\uFFFD"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split(c.chunks), c.want) << c.name;
}

TEST(JobOutputLinesTest, LongLinesKeepWhatTheLogCutsTo) {
  // Oracle: the whole line decoded and cut, against what the splitter keeps,
  // on random lines around the limit with multi-byte and invalid sequences.
  const std::vector<std::string> pieces = {"a", "é", "€", "😀", "\xff", "\xe2\x82", "\r", "\xf0\x9f"};
  // The fixed seed gives the same lines in each run, so the round number printed on a failure is
  // enough to find the case again.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string line;
    // Targets run from 1490 to 1529 bytes, on both sides of the 1500 bytes a log message keeps.
    // The last piece may pass the target by up to three bytes.
    const size_t length = 1490 + rng() % 40;
    while (line.size() < length) line += pieces[rng() % pieces.size()];
    // Every third line is made far longer than the splitter needs to keep, so the bytes it drops
    // must not change the cut text.
    if (round % 3 == 0) line += std::string(100'000, 'z');
    // Random chunking, with a line feed at the end.
    std::vector<std::string> chunks;
    const std::string stream = line + "\n";
    for (size_t at = 0; at < stream.size();) {
      // Chunks of 1 to 3000 bytes can split a character or fall on either side of the limit. The
      // last may be shorter than n, and the loop then ends because the position has passed the
      // end.
      const size_t n = 1 + rng() % 3000;
      chunks.push_back(stream.substr(at, n));
      at += n;
    }
    std::string whole = line;
    // The splitter takes one carriage return off before the line feed, so the expected text has to
    // lose it as well.
    if (!whole.empty() && whole.back() == '\r') whole.pop_back();
    const std::string want = truncate(common::decode_utf8_lossy(whole), job_log_message_limit);
    Lines got = split(chunks);
    ASSERT_EQ(got.size(), 1u) << round;
    // An invalid byte can become U+FFFD, which takes three bytes in UTF-8. The decoded line may
    // therefore be up to three times the size of the bytes kept.
    EXPECT_LE(got[0].size(), JobOutputLines::kept_line_bytes * 3);
    // Both sides are cut by the same function, so the splitter may keep more than the limit, but
    // never so little that the cut text or its "..." would differ.
    ASSERT_EQ(truncate(got[0], job_log_message_limit), want) << round;
  }
}

// Whole-job runs.
class JobRunnerTest : public AdminFixture {
 protected:
  static void SetUpTestSuite() {
    // As in the server: SIGPIPE ignored. A blocked signal in every thread
    // of the runtime shows whether the child gets an empty mask.
    common::process::ignore_sigpipe();
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    // A thread inherits the mask of the thread that creates it. The signal is blocked here, before
    // the first test's fixture is built, so the runtime's threads start with it blocked.
    pthread_sigmask(SIG_BLOCK, &usr1, nullptr);
  }

  std::string out(const std::string& name) const { return dir_.file(name); }

  // Every runner and output reader holds the manager: once only the fixture
  // does, every task of every job has ended.
  bool tasks_ended() const { return manager_.use_count() == 1; }
};

TEST_F(JobRunnerTest, ImportRunsItsArgumentsWithoutAShellAndLogsInOrder) {
  // Descriptors of the server that must not reach the child: one opened
  // without close-on-exec (as a careless library might) and a listening socket.
  const int leaked = ::open(out("marker").c_str(), O_WRONLY | O_CREAT, 0600);
  // This socket also lacks the close-on-exec flag, so it would stay open in the child unless the
  // runner sees to it.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaked, 0);
  ASSERT_GE(listener, 0);
  // A NUL after each argument keeps blanks and semicolons inside an argument apart from the gaps
  // between arguments. $$ is bash itself, so the listing shows its descriptors and not those of
  // ls. The pauses matter because standard output and standard error are separate pipes: without
  // them, the order of the three lines in the log would not be fixed.
  use_importer("printf '%s\\0' \"$@\" > " + out("args") + "\n" +
               "ls -l /proc/$$/fd > " + out("fds") + "\n" +
               "echo 'out one'\n"
               "sleep 0.1\n"
               "echo 'err one' >&2\n"
               "sleep 0.1\n"
               "printf 'out two'\n"  // no line feed at the end
               "exit 3\n");
  // If a shell ever read this value, the part after the semicolon would create the file "x", which
  // is checked for below.
  const std::string evil = " a b.pbf ; touch " + out("x");
  const std::string id = start_ok("import_osm", {{"file", evil}, {"region_label", "alps"}, {"source_label", " "}});
  JobRecord record = wait_final(id);
  ::close(leaked);
  ::close(listener);

  std::string expected_args;
  for (const std::string& arg : {std::string("import"), std::string("--file"), evil, std::string("--config-dir"),
                                 std::string("config"), std::string("--target"), std::string("production"),
                                 std::string("--region-label"), std::string("alps")}) {
    // Adds the NUL as a single character. As a string literal, "\0" would add nothing.
    expected_args += arg + '\0';
  }
  EXPECT_EQ(read_file(out("args")), expected_args);
  EXPECT_FALSE(std::filesystem::exists(out("x")));

  EXPECT_EQ(record.status, "failed");
  EXPECT_EQ(record.exit_code, 3);
  EXPECT_EQ(record.message, "Command failed with exit code 3");
  // The times are whole seconds, so creation, start and end may well be equal.
  EXPECT_GE(record.started_at_unix, record.created_at_unix);
  EXPECT_GE(record.finished_at_unix, record.started_at_unix);
  // Lines from standard output are logged as "info" and those from standard error as "error". "out
  // two" is logged although no line feed followed it.
  EXPECT_EQ(log_lines(record),
            (Lines{"info Job queued: import_osm", "info Job started",
                   "info Executing: " + std::string(::getenv("OSM_IMPORTER_BIN")) + " import --file " + evil +
                       " --config-dir config --target production --region-label alps",
                   "info out one", "error err one", "info out two", "error Command failed with exit code 3"}));

  // The child's descriptors: 0, 1 and 2, and bash's own descriptor of its script.
  std::istringstream fds(read_file(out("fds")));
  std::set<std::string> numbers;
  for (std::string line; std::getline(fds, line);) {
    const size_t arrow = line.find(" -> ");
    // Skips the "total" line that ls prints first, which has no arrow.
    if (arrow == std::string::npos) continue;
    // The descriptor number stands between the last blank before the arrow and the arrow itself.
    // In "x 12 -> y" the arrow begins at 4 and that blank is at 1, so two characters are taken
    // from position 2, giving "12".
    const std::string name = line.substr(line.rfind(' ', arrow - 1) + 1, arrow - line.rfind(' ', arrow - 1) - 1);
    numbers.insert(name);
    if (name == "1" || name == "2") {
      EXPECT_NE(line.find("pipe:"), std::string::npos) << line;
    }
    if (name == "255") {
      EXPECT_NE(line.find("importer.sh"), std::string::npos) << line;
    }
  }
  const std::set<std::string> allowed = {"0", "1", "2", "255"};
  // std::includes needs sorted ranges, which std::set provides. A descriptor outside the allowed
  // four fails the check, while a missing one does not.
  EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), numbers.begin(), numbers.end())) << read_file(out("fds"));
  // An empty or unreadable listing would pass the check above, so the two pipes must really have
  // been seen.
  EXPECT_TRUE(numbers.count("1") && numbers.count("2")) << read_file(out("fds"));
}

TEST_F(JobRunnerTest, ChildHasDefaultSignalsAndAnEmptyMask) {
  // exec turns bash into grep within the same process. The mask and the ignored signals carry
  // over, so grep reports what the child was started with.
  use_importer("exec grep -E '^(SigIgn|SigBlk):' /proc/self/status > " + out("signals") + "\n");
  EXPECT_EQ(wait_final(start_ok("import_ev", {{"gpx_file", "g"}})).status, "succeeded");
  // The C library's own signals 32 and 33 stay ignored across its spawn; every
  // standard signal (1 to 31, SIGPIPE among them) is at its default.
  std::istringstream lines(read_file(out("signals")));
  std::string blocked, ignored;
  // grep keeps the order of the status file, in which the blocked signals come before the ignored
  // ones.
  std::getline(lines, blocked);
  std::getline(lines, ignored);
  // SIGUSR1 is blocked in the server's threads, so a mask of zero shows that it was cleared for
  // the child and not inherited.
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  ASSERT_TRUE(ignored.starts_with("SigIgn:\t")) << ignored;
  // The prefix "SigIgn:" and its tab are 8 characters long. Signal n is bit n - 1, so the lower 31
  // bits cover signals 1 to 31; SIGPIPE, 13, would show as 0x1000.
  EXPECT_EQ(std::stoull(ignored.substr(8), nullptr, 16) & 0x7fffffffull, 0u) << ignored;
}

TEST_F(JobRunnerTest, OutputIsKeptAsTheLogCutsItAndInvalidBytesDoNotStopIt) {
  use_importer("seq -f 'line %g' 6000\n");
  JobRecord record = wait_final(start_ok("import_ev", {{"gpx_file", "g"}}));
  EXPECT_EQ(record.status, "succeeded");
  EXPECT_EQ(record.exit_code, 0);
  EXPECT_EQ(record.message, "");
  // The newest entries up to the cap, the final entry among them, last.
  ASSERT_EQ(record.logs.size(), job_log_max_entries);
  EXPECT_EQ(record.logs[0].message, "line 1002");
  EXPECT_EQ(record.logs[4998].message, "line 6000");
  EXPECT_EQ(record.logs[4999].message, "Job finished successfully");

  // Long lines and bytes that are not UTF-8, followed by more output.
  use_importer("head -c 2000 /dev/zero | tr '\\0' a; echo\n"
               "printf '%1499s\\xc3\\xa9tail\\n' '' | tr ' ' b\n"
               "printf 'bad \\xff\\xfe line\\n'\n"
               "echo after\n");
  record = wait_final(start_ok("import_ev", {{"gpx_file", "g"}}));
  EXPECT_EQ(record.status, "succeeded");
  const Lines lines = log_lines(record);
  // Three entries before the output, four lines of output and the final entry.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[3], "info " + std::string(1500, 'a') + "...");
  // The two-byte character fills bytes 1500 and 1501. A cut at 1500 would split it, so the text
  // ends one byte earlier.
  EXPECT_EQ(lines[4], "info " + std::string(1499, 'b') + "...");
  EXPECT_EQ(lines[5], "info bad \uFFFD\uFFFD line");
  EXPECT_EQ(lines[6], "info after");
}

TEST_F(JobRunnerTest, FailuresOfTheCommandAndTheProcess) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string type;
    JobParameters parameters;
    std::string want_message;
    int want_exit;
    // A command that cannot be built leaves three entries. Once it is built, "Executing" is logged
    // before the spawn, so even a failed spawn leaves four.
    size_t want_entries;  // queued, started, [Executing,] the error entry
  };
  const std::string missing = out("no-such-program");
  // The system takes arguments as NUL-terminated strings, so a value with a NUL inside cannot be
  // passed whole; the spawn fails instead of running with "a". A child ended by a signal has no
  // exit code, and -1 is reported for it, as for the jobs that ran no child.
  const std::vector<Case> cases = {
      {"missing file", [] {}, "import_osm", {{"target", "bad"}}, "Missing required parameter 'file'", -1, 3},
      {"bad target", [] {}, "import_osm", {{"file", "f"}, {"target", "Local"}},
       "Invalid target 'Local'. Use local/master/production", -1, 3},
      {"deploy unset", [] { ::unsetenv("DEPLOY_SCRIPT_PATH"); }, "deploy_ostrane", {},
       "DEPLOY_SCRIPT_PATH is not set; ostrane is not deployed via Docker. Set it to your on-vehicle update "
       "script if you use this job.",
       -1, 3},
      {"deploy blank", [] { ::setenv("DEPLOY_SCRIPT_PATH", " ", 1); }, "deploy_ostrane", {},
       "DEPLOY_SCRIPT_PATH is empty", -1, 3},
      {"missing program", [&] { ::setenv("OSM_IMPORTER_BIN", missing.c_str(), 1); }, "import_ev",
       {{"gpx_file", "g"}}, "Failed to spawn command '" + missing + "'", -1, 4},
      {"NUL in an argument", [&] { use_importer("exit 0\n"); }, "import_ev",
       {{"gpx_file", std::string("a\0b", 3)}}, "Failed to spawn command '" + out("importer.sh") + "'", -1, 4},
      {"ended by a signal", [&] { use_importer("kill -TERM $$\n"); }, "import_ev", {{"gpx_file", "g"}},
       "Command failed with exit code -1", -1, 4},
  };
  for (const Case& c : cases) {
    // The program and the script path are read from the environment when the command is built, so
    // each case sets its own just before its job starts.
    c.setup();
    JobRecord record = wait_final(start_ok(c.type, c.parameters));
    EXPECT_EQ(record.status, "failed") << c.name;
    EXPECT_EQ(record.message, c.want_message) << c.name;
    EXPECT_EQ(record.exit_code, c.want_exit) << c.name;
    ASSERT_EQ(record.logs.size(), c.want_entries) << c.name;
    EXPECT_EQ(record.logs.back().level, "error") << c.name;
    EXPECT_EQ(record.logs.back().message, c.want_message) << c.name;
    if (c.want_entries == 4) {
      EXPECT_TRUE(record.logs[2].message.starts_with("Executing: ")) << c.name;
    }
    EXPECT_FALSE(manager_->cancel_job(record.job_id)) << c.name;  // its runner has ended
  }
}

TEST_F(JobRunnerTest, DeployRunsBashWithTheScriptAndTheImage) {
  // "$0" is the script's path as bash was given it, and "$@" holds what follows it.
  const std::string script = write_script("deploy.sh", "printf '%s\\0' \"$0\" \"$@\" > " + out("deploy-args") + "\n");
  ::setenv("DEPLOY_SCRIPT_PATH", script.c_str(), 1);
  JobRecord record = wait_final(start_ok("deploy_ostrane", {{"registry_image", ""}}));
  EXPECT_EQ(record.status, "succeeded");
  // The path with its NUL, then the NUL alone, which is the empty image passed as a real argument.
  EXPECT_EQ(read_file(out("deploy-args")), script + '\0' + '\0');
  // The blank at the end is the gap before the empty image.
  EXPECT_EQ(record.logs[2].message, "Executing: bash " + script + " ");
}

TEST_F(JobRunnerTest, CancelledJobStaysCancelledLogsLateOutputAndItsChildIsReaped) {
  // The pid is written before "early" is printed, so the file is complete once that line has
  // reached the log.
  use_importer("echo $$ > " + out("pid") + "\n" +
               "echo early\n"
               "sleep 0.5\n"
               "echo late\n"
               "exit 0\n");
  const std::string id = start_ok("import_ev", {{"gpx_file", "g"}});
  // Waiting for "early" fixes the order of the entries: the cancel entry can then only come after
  // it and before "late".
  ASSERT_TRUE(eventually([&] {
    JobRecord r = *manager_->get_job(id);
    return !r.logs.empty() && r.logs.back().message == "early";
  }));
  EXPECT_TRUE(manager_->cancel_job(id));
  // Cancelling does not end the child. It goes on to print "late", and the line is still logged
  // after the job's status is final.
  ASSERT_TRUE(eventually([&] { return manager_->get_job(id)->logs.back().message == "late"; }));
  const std::string pid = read_file(out("pid")).substr(0, read_file(out("pid")).find('\n'));
  // Reaped: no defunct entry remains under /proc.
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + pid); })) << pid;
  // The status is read after the last task has ended. A runner that overwrote "cancelled" on the
  // child's exit would be caught here.
  ASSERT_TRUE(eventually([&] { return tasks_ended(); })) << manager_.use_count();
  JobRecord record = *manager_->get_job(id);
  EXPECT_EQ(record.status, "cancelled");
  // The child ended with 0, but the record keeps the -1 of a job without a result.
  EXPECT_EQ(record.exit_code, -1);
  // The third entry is compared with itself because its command line holds a path that does not
  // matter to this test.
  EXPECT_EQ(log_lines(record),
            (Lines{"info Job queued: import_ev", "info Job started", record.logs[2].level + " " + record.logs[2].message,
                   "info early", "warn Job cancelled by operator", "info late"}));
}

TEST_F(JobRunnerTest, FinalStatusComesAfterEveryLineOfBothStreams) {
  // Both streams at once, far more than the pipes hold, and the child gone
  // as soon as its last write returns: the last lines are still in the
  // pipes when the exit is seen. The exit status is the last argument.
  constexpr int count = 2400;
  const std::string pad(96, 'p');  // lines of about 107 bytes
  // One seq fills standard output in the background while the other fills standard error, and wait
  // keeps bash alive until both are done. --file is the last flag of import_ev, so its value is
  // the script's last argument.
  use_importer("seq -f 'out %g " + pad + "' " + std::to_string(count) + " &\n" + "seq -f 'err %g " + pad + "' " +
               std::to_string(count) + " >&2\nwait\nexit \"${@: -1}\"\n");
  constexpr int jobs = 20;
  std::vector<std::string> ids;
  // Jobs with an odd index get "2" as exit status and fail, the others "0", so both kinds of final
  // entry run side by side.
  for (int i = 0; i < jobs; ++i) ids.push_back(start_ok("import_ev", {{"gpx_file", i % 2 ? "2" : "0"}}));

  // Each record as it was at the first look that found it final.
  std::map<std::string, JobRecord> first_final;
  ASSERT_TRUE(eventually([&] {
    for (const std::string& id : ids) {
      // A job already seen as final is not read again. A newer copy could hide lines that came in
      // after the status.
      if (first_final.count(id)) continue;
      JobRecord record = *manager_->get_job(id);
      if (is_final(record.status)) first_final.emplace(id, std::move(record));
    }
    return first_final.size() == ids.size();
  }, std::chrono::seconds(60))) << first_final.size() << " of " << jobs << " final";

  Lines want_out, want_err;
  for (int n = 1; n <= count; ++n) {
    want_out.push_back("out " + std::to_string(n) + " " + pad);
    want_err.push_back("err " + std::to_string(n) + " " + pad);
  }
  for (int i = 0; i < jobs; ++i) {
    const JobRecord& record = first_final.at(ids[i]);
    const bool fails = i % 2 == 1;
    EXPECT_EQ(record.status, fails ? "failed" : "succeeded") << record.job_id;
    // Three entries, 2400 lines from each stream and the final one make 4804. That is below the
    // cap of 5000, so a missing entry is a lost line and not one pushed out.
    ASSERT_EQ(record.logs.size(), 3u + 2 * count + 1) << record.job_id;
    const JobLogEntry& last = record.logs.back();
    EXPECT_EQ(last.level + " " + last.message,
              fails ? "error Command failed with exit code 2" : "info Job finished successfully")
        << record.job_id;
    Lines got_out, got_err;
    // Starts after queued, started and executing and stops before the final entry, which leaves
    // the output lines.
    for (size_t k = 3; k + 1 < record.logs.size(); ++k) {
      (record.logs[k].level == "info" ? got_out : got_err).push_back(record.logs[k].message);
    }
    // Order is checked within each stream, as nothing fixes it between the two. Comparing inside
    // EXPECT_TRUE keeps a failure from printing thousands of lines.
    EXPECT_TRUE(got_out == want_out) << record.job_id << ": " << got_out.size() << " output lines";
    EXPECT_TRUE(got_err == want_err) << record.job_id << ": " << got_err.size() << " error lines";
  }
  // Nothing lands after the final status.
  ASSERT_TRUE(eventually([&] { return tasks_ended(); })) << manager_.use_count();
  // The records are read again once no task is left, so an entry added after the first final look
  // would show as a difference.
  for (const std::string& id : ids) EXPECT_EQ(manager_->get_job(id)->logs, first_final.at(id).logs) << id;
}

TEST_F(JobRunnerTest, OutputHeldOpenByAGrandchildIsCutAfterTheGrace) {
  // The child leaves a sleeping grandchild with its pipes and exits at once.
  use_importer("sleep 600 &\necho $! > " + out("grandchild") + "\necho before\n");
  // The first round lets the job end by itself and the second cancels it while its pipes are held
  // open. The grace applies to both.
  for (const bool cancel : {false, true}) {
    // Taken before the job starts, so the measured time includes the whole grace and cannot come
    // out shorter than it.
    const auto started = std::chrono::steady_clock::now();
    const std::string id = start_ok("import_ev", {{"gpx_file", "g"}});
    if (cancel) {
      // Makes sure that "before" is logged ahead of the cancel entry, as the expected list below
      // demands.
      ASSERT_TRUE(eventually([&] { return manager_->get_job(id)->logs.back().message == "before"; }));
      EXPECT_TRUE(manager_->cancel_job(id));
    }
    const bool ended = eventually([&] { return tasks_ended(); }, job_output_grace + std::chrono::seconds(1));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    const std::string grandchild = read_file(out("grandchild"));
    ::kill(std::stoi(grandchild), SIGKILL);
    // Checked only after the grandchild has been killed, so a failure here does not leave a
    // process sleeping for ten minutes.
    ASSERT_TRUE(ended) << "cancel " << cancel;
    // The lower bound shows that the readers do wait for late output, and the upper one that they
    // give up soon after the grace.
    EXPECT_GE(elapsed, job_output_grace) << "cancel " << cancel;
    EXPECT_LE(elapsed, job_output_grace + ostrane_test::scaled(std::chrono::seconds(1))) << "cancel " << cancel;

    JobRecord record = *manager_->get_job(id);
    const std::string cut = "warn " + std::string(job_output_cut_message);
    Lines want = {"info Job queued: import_ev", "info Job started", "info " + record.logs[2].message,
                  "info before"};
    // A cancelled job has its closing entry at once and the cut is noted after it. Otherwise the
    // runner notes the cut first and then writes the final entry, and the job still succeeds
    // because the child itself ended with 0.
    if (cancel) {
      EXPECT_EQ(record.status, "cancelled");
      want.insert(want.end(), {"warn Job cancelled by operator", cut});
    } else {
      EXPECT_EQ(record.status, "succeeded");
      want.insert(want.end(), {cut, "info Job finished successfully"});
    }
    EXPECT_EQ(log_lines(record), want);
  }
}

}  // namespace
}  // namespace ostrane::admin
