#pragma once
// What a Forgejo webhook becomes: the relay turns four kinds of delivery into wakeup events and
// acknowledges and drops every other one.
//
//   issue_comment (also sent for pull requests), action "created"  -> "issue_comment"
//   pull_request_review_approved/_rejected/_comment (a submitted review; also
//   pull_request_comment in the review's shape) whose review.content carries "/claude"
//                                                                   -> "issue_comment" on the
//                                                                      pull request, by the sender
//   pull_request, action "closed"                                   -> "pull_request_closed"
//   workflow_run, action "completed"; action_run_success/failure/recover
//                                                                   -> "action_run"
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "events/events.hpp"
#include "net/http_server.hpp"

namespace varno::relay {

inline constexpr std::string_view kForgeEventHeader = "X-Forgejo-Event";
inline constexpr std::string_view kGiteaEventHeader = "X-Gitea-Event";
// The forge's id of one webhook, the same when it sends that webhook again.
inline constexpr std::string_view kForgeDeliveryHeader = "X-Forgejo-Delivery";
inline constexpr std::string_view kGiteaDeliveryHeader = "X-Gitea-Delivery";

// The delivery's event type: X-Forgejo-Event, else X-Gitea-Event; empty when neither is sent.
std::string forgeEventType(const net::ServerRequest& req);

struct ForgeOutcome {
  std::optional<events::WakeupEvent> event;  // empty: acknowledged and dropped
  std::string dropReason;                    // why, for the debug line
  // Dropped for a fault of the payload rather than its kind (a number no issue can have): told
  // in the log even without --debug.
  bool unusual = false;
};

// Decodes the payload of a delivery of `eventType`. A body that is no JSON object, or a payload
// of a kind the relay forwards that lacks its repository or number, is an error.
Result<ForgeOutcome> eventFromWebhook(std::string_view eventType, std::string_view body);

}  // namespace varno::relay
