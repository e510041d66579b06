#pragma once
// Forgejo Actions for the `ci` commands: a small read-only client for runs, tasks and workflow
// files (plus the one write, the workflow dispatch), and the task logs, which the API does not
// serve: they are read out of the Forgejo container with `kubectl exec … cat` and decompressed
// with `zstd`.
//
// Every call is of the kCI family: no overall time-out, statuses below 400 succeed, any other
// status fails with "HTTP %d: %s" and the body exactly as received.
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "base/time.hpp"
#include "net/http_client.hpp"

namespace varno::forgejo {

// One Actions run.
struct WorkflowRun {
  int64_t id = 0;           // "id", unique; duplicates are recognised by it
  int64_t indexInRepo = 0;  // "index_in_repo", the user-visible run number
  std::string prettyRef;    // "prettyref", "#<n>" for a pull-request run
  std::string title;        // "title"
  std::string status;       // "status"
  std::string event;        // "event"
  std::string htmlURL;      // "html_url"
  timeutil::Time created;   // "created"
  timeutil::Time updated;   // "updated"
};

// One task (job) of a run.
struct CITask {
  int64_t id = 0;            // "id", names the log file
  std::string name;          // "name"
  int64_t runNumber = 0;     // "run_number"
  std::string headBranch;    // "head_branch"
  std::string status;        // "status"
  std::string displayTitle;  // "display_title"
};

// One entry of the repository's .forgejo/workflows directory.
struct WorkflowFile {
  std::string name;  // "name"
  std::string path;  // "path"
};

// Readers of the API's answers (exposed for the tests of the decoding rules).
Result<std::vector<WorkflowRun>> decodeRuns(std::string_view body);  // {"workflow_runs":[…]}
Result<std::vector<CITask>> decodeTasks(std::string_view body);      // {"workflow_runs":[…]}
Result<std::vector<WorkflowFile>> decodeWorkflowFiles(std::string_view body);  // […]

class ForgejoClient {
 public:
  // transport: null for libcurl.
  ForgejoClient(std::string host, std::string repo, std::string token,
                std::shared_ptr<net::Transport> transport);

  // GET https://<host>/api/v1/<apiPath> (one leading "/" dropped), the body of a success.
  Result<std::string> get(std::string_view apiPath) const;

  // The push runs of a branch, at most 20, as the server orders them.
  Result<std::vector<WorkflowRun>> runsForBranch(std::string_view branch) const;
  // The branch's runs, then the not yet listed runs among the 50 most recent whose short ref is
  // "#<pr>"; not re-sorted.
  Result<std::vector<WorkflowRun>> runsForPR(int64_t pr, std::string_view branch) const;
  // The run with this user-visible number; "run %d not found" when there is none.
  Result<WorkflowRun> runByIndex(int64_t runNumber) const;
  // The tasks of a run, found by paging through the repository's task list (newest first):
  // pages of 50, stopping after an empty page, a short page, a page whose last task belongs to
  // a run more than 100 below, or the tenth page.
  Result<std::vector<CITask>> tasksForRun(int64_t runNumber) const;
  // The head branch of a pull request.
  Result<std::string> prBranch(int64_t pr) const;

  Result<std::vector<WorkflowFile>> listWorkflows() const;
  // Sends a workflow_dispatch event for the workflow file on ref; the answer's body is dropped.
  Status dispatchWorkflow(std::string_view workflowFile, std::string_view ref) const;

 private:
  std::string host_;
  std::string repo_;
  std::string token_;
  std::shared_ptr<net::Transport> transport_;
};

// Where the Forgejo container keeps the task logs.
struct LogLocation {
  std::string namespace_;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  std::string repo;
};

// <prefix>/<repo>/<id % 256 as %02x>/<id>.log.zst, the prefix joined with exactly one "/".
std::string taskLogPath(std::string_view logPrefix, std::string_view repo, int64_t taskID);

// The decompressed log of a task, streamed: `kubectl exec -n <ns> deployment/<d> -c <c> -- cat
// <path>` (its standard error goes straight to ours) writes into a pipe read by
// `zstd -d --stdout -`, whose output is copied to `out` in fixed-size chunks as it comes, so a
// log of any size costs a few buffers, not its length. Errors: "kubectl exec cat %s: %w" with
// the path, "zstd decompress: %w" (a child killed by a signal reads "killed by signal N"); what
// was written before a failure stays written.
Status streamTaskLogs(const LogLocation& where, int64_t taskID, std::ostream& out);

// The run's length as "-", "42s", "1m05s" or "2h03m04s".
std::string duration(const WorkflowRun& run);

}  // namespace varno::forgejo
