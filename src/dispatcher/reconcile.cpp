// Reconciling with the forge: what never reached the dispatcher (the relay was down, a webhook
// was lost between the forge and the relay, the dispatcher was stopped longer than the relay
// keeps its deliveries) is found by a pass over the repository's comments and pull requests.
#include <chrono>

#include "base/text.hpp"
#include "dispatcher/dispatcher.hpp"
#include "net/metrics.hpp"

namespace varno::dispatcher {

namespace {

constexpr int kPageSize = 50;
// A pass reads at most this many pages; the next one goes on from the mark it left.
constexpr int kMaxPages = 100;

void count(std::string_view kind, size_t n) {
  if (n > 0) net::Metrics::process().add("varno_reconciled_total", {kind}, static_cast<double>(n));
}

}  // namespace

Dispatcher::ReconcileCounts Dispatcher::reconcileOnce() {
  ReconcileCounts counts;
  ReconcileMemory memory;
  bool firstPass = false;
  {
    std::lock_guard lock(reconcileMu_);
    // A first start begins now: an old backlog is never replayed.
    if (reconcile_.mark.isZero()) {
      reconcile_.mark = timeutil::now();
      firstPass = true;
    }
    memory = reconcile_;
  }
  if (firstPass) save();

  std::vector<ListedComment> listed;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto got = effects_->comments(repo_, memory.mark, page, kPageSize);
    if (!got) {
      logger_.printf(
          "dispatcher: reconcile: listing comments failed: {} (tried again at the next "
          "pass)",
          esc(got.error().message()));
      count("failed", 1);
      counts.failed = true;
      return counts;
    }
    listed.insert(listed.end(), got->begin(), got->end());
    if (got->size() < static_cast<size_t>(kPageSize)) break;
  }
  ReconcilePlan plan = planReconcile(memory, listed);
  counts.read = listed.size();
  counts.skipped = plan.skipped;
  for (const auto& c : plan.act) {
    events::WakeupEvent evt{.event = std::string(events::kEventIssueComment),
                            .repo = repo_,
                            .issue = c.issue,
                            .user = c.user,
                            .comment = c.body,
                            .commentID = c.id};
    if (handleCommand(evt)) {
      ++counts.acted;
    } else {
      ++counts.skipped;
    }
  }
  {
    std::lock_guard lock(reconcileMu_);
    // Comments delivered while the pass ran stay remembered beside those it listed.
    for (const auto& [id, at] : plan.memory.seen) reconcile_.seen.insert_or_assign(id, at);
    reconcile_.mark = plan.memory.mark;
    rememberComment(reconcile_, 0, reconcile_.mark);  // prunes behind the new mark
  }
  save();

  // Pull requests closed or merged while nobody told the dispatcher free their slots.
  for (const auto& [name, s] : slotsSnapshot()) {
    if (s.status != kStatusBusy || s.assignedRepo != repo_ || s.assignedIssue == 0) continue;
    auto state = effects_->pullState(repo_, s.assignedIssue);
    if (!state) {
      if (!state.error().is("not_found")) {
        logger_.printf("dispatcher: reconcile: pull request #{} of slot {}: {}", s.assignedIssue,
                       name, esc(state.error().message()));
      }
      continue;
    }
    if (*state == "open") continue;
    events::WakeupEvent evt{.event = std::string(events::kEventPullRequestClosed),
                            .repo = repo_,
                            .issue = s.assignedIssue,
                            .status = *state};
    handlePullRequestClosed(evt);
    ++counts.closed;
  }

  logger_.printf(
      "dispatcher: reconcile: read {} comments, acted on {}, skipped {}; {} closed pull "
      "request(s) stopped their slot",
      counts.read, counts.acted, counts.skipped, counts.closed);
  count("read", counts.read);
  count("acted", counts.acted);
  count("skipped", counts.skipped);
  count("closed", counts.closed);
  return counts;
}

void Dispatcher::startReconcile(std::chrono::milliseconds every) {
  if (every <= std::chrono::milliseconds(0) || reconcileTask_.joinable()) return;
  reconcileTask_ = std::jthread([this, every](std::stop_token stop) {
    while (!stop.stop_requested()) {
      reconcileOnce();
      std::unique_lock lock(reconcileWaitMu_);
      reconcileWake_.wait_for(lock, stop, every, [] { return false; });
    }
  });
}

}  // namespace varno::dispatcher
