/*
 * Queries Forgejo's Actions API and streams a task's log through two child processes. A query
 * builds an API path, has get() add the token and judge the status, and hands the body to a
 * decoder; the first failure on the way ends the query. The client's four members are set once and
 * only read by const methods, so queries may come in any order. Log streaming uses no API call: it
 * joins kubectl and zstd by pipes, and there the order of spawning, closing our pipe ends,
 * draining and waiting decides whether the processes end at all.
 */
#include "forgejo/ci_client.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <ostream>
#include <unordered_set>
#include <utility>

#include "base/system.hpp"
#include "base/text.hpp"
#include "forgejo/client.hpp"
#include "forgejo/issues.hpp"
#include "net/url.hpp"

extern char** environ;

namespace varno::forgejo {

namespace {

// With kTaskPages this bounds a search to 500 tasks. Tasks of a run that lie further down the list
// are left out without an error.
constexpr int kTaskPageSize = 50;
constexpr int kTaskPages = 10;
// Counted in run numbers, not in tasks: for run 250 a page ending with run 150 lets the search go
// on, one ending with run 149 stops it.
constexpr int64_t kTaskRunWindow = 100;

// The last return covers numbers by elimination. A null would land there too, so
// decodeWorkflowFiles deals with null before it calls this.
const char* kindOf(const json::Value& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number";
}

// The list under `key` of an object (absent or null: none).
Result<const json::Value*> listMember(const json::Value& doc, std::string_view key) {
  if (auto st = json::requireObject(doc); !st) return fail(st.error());
  // The pointer leads into doc, so the callers keep their parsed document alive until decodeList
  // has copied the records out.
  const json::Value* list = json::member(doc, key);
  if (list && !list->is_array()) {
    return fail(errorf("json: cannot unmarshal {} into field {} of type array", kindOf(*list),
                       text::quote(key)));
  }
  return list;
}

// A null element decodes as a record of zero values.
Status requireRecord(const json::Value& v) { return v.is_null() ? ok() : json::requireObject(v); }

Result<WorkflowRun> decodeRun(const json::Value& v) {
  WorkflowRun r;
  if (auto st = requireRecord(v); !st) return fail(st.error());
  if (v.is_null()) return r;
  // The braced list is evaluated in full before the loop starts, so every field has been tried by
  // then; the loop only picks the first error in the listed order.
  for (auto st : {json::getInt64(v, "id", r.id), json::getInt64(v, "index_in_repo", r.indexInRepo),
                  json::getString(v, "prettyref", r.prettyRef),
                  json::getString(v, "title", r.title), json::getString(v, "status", r.status),
                  json::getString(v, "event", r.event), json::getString(v, "html_url", r.htmlURL),
                  getTime(v, "created", r.created), getTime(v, "updated", r.updated)}) {
    if (!st) return fail(st.error());
  }
  return r;
}

// Works like decodeRun. A null entry keeps runNumber 0, so tasksForRun drops it for any wanted run
// other than 0.
Result<CITask> decodeTask(const json::Value& v) {
  CITask t;
  if (auto st = requireRecord(v); !st) return fail(st.error());
  if (v.is_null()) return t;
  for (auto st :
       {json::getInt64(v, "id", t.id), json::getString(v, "name", t.name),
        json::getInt64(v, "run_number", t.runNumber),
        json::getString(v, "head_branch", t.headBranch), json::getString(v, "status", t.status),
        json::getString(v, "display_title", t.displayTitle)}) {
    if (!st) return fail(st.error());
  }
  return t;
}

// All or nothing: one bad element discards the records decoded before it. A null list gives an
// empty vector. The order of the JSON array is kept, which tasksForRun needs for its test of a
// page's last task.
template <class T, class Decode>
Result<std::vector<T>> decodeList(const json::Value* list, Decode decode) {
  std::vector<T> out;
  if (!list) return out;
  out.reserve(list->size());
  for (const auto& item : *list) {
    auto rec = decode(item);
    if (!rec) return fail(rec.error());
    out.push_back(std::move(*rec));
  }
  return out;
}

// Run numbers below this are more than the window below `runNumber` (none when it would fall
// below the smallest 64-bit number).
bool belowWindow(int64_t candidate, int64_t runNumber) {
  // Signed overflow is undefined, so the limit is tested before the subtraction and not on its
  // result.
  if (runNumber < std::numeric_limits<int64_t>::min() + kTaskRunWindow) return false;
  return candidate < runNumber - kTaskRunWindow;
}

}  // namespace

// An answer without the list, such as {}, means no runs, while {"workflow_runs":"x"} fails with a
// text that names the kind found.
Result<std::vector<WorkflowRun>> decodeRuns(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  auto list = listMember(*doc, "workflow_runs");
  if (!list) return fail(list.error());
  return decodeList<WorkflowRun>(*list, decodeRun);
}

// Tasks arrive under the same key as runs, so the key does not tell the two answers apart; the
// caller has to know which endpoint the body came from.
Result<std::vector<CITask>> decodeTasks(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  auto list = listMember(*doc, "workflow_runs");
  if (!list) return fail(list.error());
  return decodeList<CITask>(*list, decodeTask);
}

// Here the array is the document itself, so its address goes straight to decodeList. A null
// document counts as an empty list; an object, string or other kind is an error.
Result<std::vector<WorkflowFile>> decodeWorkflowFiles(std::string_view body) {
  auto doc = json::parseDocument(body);
  if (!doc) return fail(doc.error());
  if (doc->is_null()) return std::vector<WorkflowFile>{};
  if (!doc->is_array()) {
    return fail(errorf("json: cannot unmarshal {} into value of type array", kindOf(*doc)));
  }
  return decodeList<WorkflowFile>(&*doc, [](const json::Value& v) -> Result<WorkflowFile> {
    WorkflowFile f;
    if (auto st = requireRecord(v); !st) return fail(st.error());
    if (v.is_null()) return f;
    if (auto st = json::getString(v, "name", f.name); !st) return fail(st.error());
    if (auto st = json::getString(v, "path", f.path); !st) return fail(st.error());
    return f;
  });
}

ForgejoClient::ForgejoClient(std::string host, std::string repo, std::string token,
                             std::shared_ptr<net::Transport> transport)
    : host_(std::move(host)),
      repo_(std::move(repo)),
      token_(std::move(token)),
      transport_(std::move(transport)) {}

// The path enters the URL as it stands, so callers escape what needs it, as runsForBranch does.
// The header flags ask for a JSON answer but send no Content-Type, since a GET has no body here.
Result<std::string> ForgejoClient::get(std::string_view apiPath) const {
  if (!apiPath.empty() && apiPath.front() == '/') apiPath.remove_prefix(1);
  net::Request req;
  req.method = "GET";
  req.url = fmt::format("https://{}/api/v1/{}", host_, apiPath);
  req.headers = headers(token_, true, false);
  return call(transport_, kCI, std::move(req));
}

// The full ref is escaped as one query value, so a "&" or "#" in a branch name cannot cut the
// parameter short.
Result<std::vector<WorkflowRun>> ForgejoClient::runsForBranch(std::string_view branch) const {
  auto body = get(fmt::format("repos/{}/actions/runs?ref={}&limit=20", repo_,
                              net::queryEscape("refs/heads/" + std::string(branch))));
  if (!body) return fail(body.error());
  return decodeRuns(*body);
}

// Needs two requests, and a failure of either fails the whole call, even when the branch's runs
// are already at hand.
Result<std::vector<WorkflowRun>> ForgejoClient::runsForPR(int64_t pr,
                                                          std::string_view branch) const {
  auto runs = runsForBranch(branch);
  if (!runs) return fail(runs.error());
  auto body = get(fmt::format("repos/{}/actions/runs?limit=50", repo_));
  if (!body) return fail(body.error());
  auto recent = decodeRuns(*body);
  if (!recent) return fail(recent.error());

  // Seeded with the branch's runs, so that a run found by both queries is listed once, at its
  // place in the first.
  std::unordered_set<int64_t> seen;
  for (const auto& r : *runs) seen.insert(r.id);
  const std::string prRef = fmt::format("#{}", pr);
  for (auto& r : *recent) {
    // The whole short ref is compared, so "#12" does not match "#123". insert() both tests and
    // records the id: its second member is false for one already seen.
    if (r.prettyRef != prRef || !seen.insert(r.id).second) continue;
    runs->push_back(std::move(r));
  }
  return runs;
}

// The choice is left to the server's run_number filter: the first run of the answer is returned as
// it is, and an empty list becomes the "not found" error, which also keeps front() off an empty
// vector.
Result<WorkflowRun> ForgejoClient::runByIndex(int64_t runNumber) const {
  auto body = get(fmt::format("repos/{}/actions/runs?run_number={}&limit=1", repo_, runNumber));
  if (!body) return fail(body.error());
  auto runs = decodeRuns(*body);
  if (!runs) return fail(runs.error());
  if (runs->empty()) return fail(errorf("run {} not found", runNumber));
  return std::move(runs->front());
}

// A failure on a later page drops the tasks kept so far, so the caller gets either the result of
// the whole search or an error.
Result<std::vector<CITask>> ForgejoClient::tasksForRun(int64_t runNumber) const {
  std::vector<CITask> kept;
  for (int page = 1; page <= kTaskPages; ++page) {
    auto body =
        get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, kTaskPageSize, page));
    if (!body) return fail(body.error());
    auto tasks = decodeTasks(*body);
    if (!tasks) return fail(tasks.error());
    // The page's last task may be moved into kept here, yet the stop test below still reads its
    // runNumber. That holds because moving a CITask merely copies its integers; the emptiness test
    // has to stay ahead of back().
    for (auto& t : *tasks) {
      if (t.runNumber == runNumber) kept.push_back(std::move(t));
    }
    // The list is newest first: once a page ends more than the window below the wanted run,
    // the later pages hold only older runs.
    if (tasks->empty() || belowWindow(tasks->back().runNumber, runNumber) ||
        tasks->size() < static_cast<size_t>(kTaskPageSize)) {
      break;
    }
  }
  return kept;
}

// A pull request without a head succeeds with an empty name, so callers must be ready for one; a
// head of the wrong type is an error.
Result<std::string> ForgejoClient::prBranch(int64_t pr) const {
  auto body = get(fmt::format("repos/{}/pulls/{}", repo_, pr));
  if (!body) return fail(body.error());
  auto doc = json::parseDocument(*body);
  if (!doc) return fail(doc.error());
  if (auto st = json::requireObject(*doc); !st) return fail(st.error());
  std::string ref;
  if (const json::Value* head = json::member(*doc, "head")) {
    if (!head->is_object()) {
      return fail(
          errorf("json: cannot unmarshal {} into field \"head\" of type object", kindOf(*head)));
    }
    if (auto st = json::getString(*head, "ref", ref); !st) return fail(st.error());
  }
  return ref;
}

// Entries are not filtered by name or kind, so whatever else the directory holds is listed as
// well.
Result<std::vector<WorkflowFile>> ForgejoClient::listWorkflows() const {
  auto body = get(fmt::format("repos/{}/contents/.forgejo/workflows", repo_));
  if (!body) return fail(body.error());
  return decodeWorkflowFiles(*body);
}

// The file name becomes a path segment unescaped, so it has to be a plain name of the kind
// checkPathSegment accepts. The ref travels in the JSON body, where the encoder does the quoting.
Status ForgejoClient::dispatchWorkflow(std::string_view workflowFile, std::string_view ref) const {
  json::Ordered body;
  body["ref"] = std::string(ref);
  auto req =
      newPostRequest(fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches",
                                 host_, repo_, workflowFile),
                     token_, json::encode(body));
  if (!req) return fail(req.error());
  auto resp = call(transport_, kCI, std::move(*req));
  if (!resp) return fail(resp.error());
  return ok();
}

std::string taskLogPath(std::string_view logPrefix, std::string_view repo, int64_t taskID) {
  while (!logPrefix.empty() && logPrefix.back() == '/') logPrefix.remove_suffix(1);
  // Task 1234 with the prefix "/logs/" and the repo "o/r" gives "/logs/o/r/d2/1234.log.zst", as
  // 1234 % 256 is 210, hex d2. Task 5 goes into "05".
  return fmt::format("{}/{}/{:02x}/{}.log.zst", logPrefix, repo, taskID % 256, taskID);
}

namespace {

// The program's path as the process runner finds it: a name with a slash as it is, otherwise
// the first executable file of that name in an absolute PATH entry (never in a relative one,
// since the commands run inside checked-out repositories).
Result<std::string> findProgram(const std::string& program) {
  auto notFound = [&] {
    return fail(errorf("exec: {}: executable file not found in $PATH", text::quote(program)));
  };
  if (program.find('/') != std::string::npos) return program;
  auto path = sys::getenv("PATH");
  if (!path) return notFound();
  for (const std::string& dir : text::split(*path, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + program;
    struct stat st {};
    // Any of the three execute bits is enough; whether this user may run the file shows only when
    // it is spawned.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return notFound();
}

// A pipe whose ends are closed on exec (each child gets its end through dup2), with a buffer
// of 1 MiB where the system allows it, so that the log moves in large steps.
Status makeLogPipe(sys::Fd& readEnd, sys::Fd& writeEnd) {
  int fds[2];
  // Without close-on-exec kubectl would inherit compressedRead, and being a reader of its own
  // output it would get no SIGPIPE when zstd stops. zstd would hold textRead in the same way.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", sys::errnoText(errno)));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  return ok();
}

// Starts program with the given standard input and output (stderr: -1 keeps ours).
Result<pid_t> spawnWith(const std::string& path, const std::vector<std::string>& args, int in,
                        int out, int err) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // dup2 makes copies without the close-on-exec flag, so descriptors 0, 1 and 2 survive the exec
  // while the originals close.
  posix_spawn_file_actions_adddup2(&actions, in, 0);
  posix_spawn_file_actions_adddup2(&actions, out, 1);
  if (err >= 0) posix_spawn_file_actions_adddup2(&actions, err, 2);
  // The children start with no blocked signals and SIGPIPE at its default, so that kubectl
  // ends quietly when zstd stops reading.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec. If this process ignores SIGPIPE, kubectl would
  // see write errors instead of dying by the signal, and the cutOff test in streamTaskLogs would
  // not match.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  // The mask and the default set take effect only when their flags are set here.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // The child's argv[0] is the bare name: "/usr/bin/zstd" gives "zstd". Without a slash, npos + 1
  // wraps to 0 and the whole string is taken.
  std::vector<std::string> argStrings{path.substr(path.rfind('/') + 1)};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argStrings, so they are collected only once it is complete; a later
  // insertion could move the strings.
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so rc is used and not errno.
  if (rc != 0) return fail(errorf("fork/exec {}: {}", path, sys::errnoText(rc)));
  return pid;
}

// How a child ended, as an error text; empty for a clean exit.
std::string waitFor(pid_t pid) {
  int status = 0;
  // A signal that reaches us can interrupt the wait. Giving up then would lose the exit status and
  // leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fmt::format("wait: {}", sys::errnoText(errno));
  }
  if (WIFEXITED(status)) {
    return WEXITSTATUS(status) == 0 ? "" : fmt::format("exit status {}", WEXITSTATUS(status));
  }
  // streamTaskLogs compares with this exact wording to recognise a broken pipe, so the two texts
  // must change together.
  if (WIFSIGNALED(status)) return fmt::format("killed by signal {}", WTERMSIG(status));
  return "ended abnormally";
}

}  // namespace

Status streamTaskLogs(const LogLocation& where, int64_t taskID, std::ostream& out) {
  const std::string path = taskLogPath(where.logPrefix, where.repo, taskID);
  auto kubectlFailed = [&](Error cause) { return fail(wrapf(cause, "kubectl exec cat {}", path)); };
  auto zstdFailed = [](Error cause) { return fail(wrap("zstd decompress", std::move(cause))); };

  // Both programs are looked up before anything starts, so a missing zstd does not leave a kubectl
  // running.
  auto kubectlPath = findProgram("kubectl");
  if (!kubectlPath) return kubectlFailed(kubectlPath.error());
  auto zstdPath = findProgram("zstd");
  if (!zstdPath) return zstdFailed(zstdPath.error());

  // Opened for reading and writing because it serves as kubectl's input and as zstd's error
  // output. zstd's own messages are thus dropped, and only how it ended is reported.
  sys::Fd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.valid()) return fail(errorf("open /dev/null: {}", sys::errnoText(errno)));
  sys::Fd compressedRead, compressedWrite, textRead, textWrite;
  if (auto st = makeLogPipe(compressedRead, compressedWrite); !st) return st;
  if (auto st = makeLogPipe(textRead, textWrite); !st) return st;

  // kubectl's complaints (no such pod, no access, no such file) are for the user to read as
  // kubectl wrote them, so its standard error stays ours.
  auto kubectl = spawnWith(*kubectlPath,
                           {"exec", "-n", where.namespace_, "deployment/" + where.deployment, "-c",
                            where.container, "--", "cat", path},
                           devNull.get(), compressedWrite.get(), -1);
  if (!kubectl) return kubectlFailed(kubectl.error());
  // While we hold a write end, zstd sees no end of input even after kubectl has exited, and the
  // read loop below would never finish.
  compressedWrite.reset();
  auto zstd = spawnWith(*zstdPath, {"-d", "--stdout", "-"}, compressedRead.get(), textWrite.get(),
                        devNull.get());
  compressedRead.reset();  // kubectl now writes to zstd alone (or to nobody, and stops)
  textWrite.reset();
  if (!zstd) {
    // Reaps kubectl, whose own result no longer matters. compressedRead must be closed by now, or
    // kubectl could block on a full pipe and this wait would not return.
    waitFor(*kubectl);
    return zstdFailed(zstd.error());
  }

  std::vector<char> chunk(size_t{1} << 16);
  bool outputFailed = false;
  for (;;) {
    ssize_t n = ::read(textRead.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.write(chunk.data(), n);
    if (!out) {
      outputFailed = true;  // nobody reads any more: let zstd and kubectl stop too
      break;
    }
  }
  // Closed before the waits: after a failed output zstd may be blocked on a full pipe, and losing
  // its reader is what ends it, and then kubectl in turn.
  textRead.reset();
  std::string kubectlEnd = waitFor(*kubectl);
  std::string zstdEnd = waitFor(*zstd);
  // kubectl ended by a broken pipe only followed the failure of what it fed: that failure is
  // the one to report.
  const bool cutOff = kubectlEnd == fmt::format("killed by signal {}", SIGPIPE);
  // If the output closes and both children die by SIGPIPE, kubectl is excused and the closed
  // output is reported. If kubectl exits with status 1 and zstd then fails on the cut input,
  // kubectl is named, as its end was no broken pipe.
  if (!kubectlEnd.empty() && !(cutOff && (outputFailed || !zstdEnd.empty()))) {
    return kubectlFailed(Error(kubectlEnd));
  }
  // Comes before zstd's result, because a closed output makes zstd fail too and would otherwise
  // read as a decompression error.
  if (outputFailed) return fail(errorf("writing the log: output closed"));
  if (!zstdEnd.empty()) return zstdFailed(Error(zstdEnd));
  return ok();
}

std::string duration(const WorkflowRun& run) {
  const auto& c = run.created;
  const auto& u = run.updated;
  if (c.isZero() || u.isZero() || c == u) return "-";
  // updated − created as whole seconds plus a fraction in [0, 1e9) nanoseconds, rounded to the
  // nearest second with halves away from zero.
  int64_t secs = u.unixSeconds - c.unixSeconds;
  int64_t nanos = int64_t{u.nanos} - c.nanos;
  // Borrows a second to keep the fraction non-negative. From 10.8 s to 13.2 s the differences are
  // 3 s and -600,000,000 ns, which become 2 s and 400,000,000 ns, printed as "2s".
  if (nanos < 0) {
    secs -= 1;
    nanos += 1'000'000'000;
  }
  constexpr int64_t kHalf = 500'000'000;
  // With negative seconds an exact half stays down: -1 s plus 500,000,000 ns is -0.5 s, rounds to
  // -1 and prints "-". With 600,000,000 ns it is -0.4 s, rounds to 0 and prints "0s".
  if (secs >= 0) {
    if (nanos >= kHalf) secs += 1;
  } else if (nanos > kHalf) {
    secs += 1;
  }
  if (secs < 0) return "-";
  // 7384 seconds split into 2, 3 and 4 and print as "2h03m04s".
  int64_t h = secs / 3600, m = secs / 60 % 60, s = secs % 60;
  if (h > 0) return fmt::format("{}h{:02}m{:02}s", h, m, s);
  if (m > 0) return fmt::format("{}m{:02}s", m, s);
  return fmt::format("{}s", s);
}

}  // namespace varno::forgejo
