#pragma once
// The `agent` command family: the wakeup listener command and the one-shot commands by which an
// agent session registers with the relay and reports to the dispatcher. Each command has an
// options record (its flags) and a run function over it; registerAgentCommands builds the tree.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "cli/command.hpp"
#include "cli/json_output.hpp"

namespace varno {
void registerAgentCommands(cli::Command& root);  // agent and its subcommands
}  // namespace varno

namespace varno::agent {

inline constexpr std::string_view kDefaultRepo = "quennelwyn/varno";
inline constexpr std::string_view kDefaultDispatcherURL = "http://127.0.0.1:18081";
inline constexpr int kDefaultListenerPort = 19999;

// The flags that `wakeup`, `register` and `deregister` share (each command has its own copy).
struct RelayOptions {
  std::string relay;
  std::string repo;
  int64_t issue = 0;
  std::string branch;
  bool all = false;
  std::string url;
};

struct WakeupOptions {
  RelayOptions reg;
  int port = kDefaultListenerPort;
  std::string listen;  // empty: every interface
  std::string slot;
  std::string logFile;
  std::string dispatcherURL;  // accepted; the listener sends nothing to the dispatcher
  std::string events;
  std::vector<std::string> allowSenders;
  std::string deliverySecretFile;
  std::vector<std::string> metricsFrom;
  std::vector<std::string> allowHosts;
  int maxConnsPerPeer = 256;
  // Whether the flags were given on the command line (even with their default values).
  bool portSet = false;
  bool slotSet = false;
  bool logFileSet = false;
  // Tests shorten the relay refresh; the command always uses 12 hours.
  std::chrono::milliseconds refreshInterval{std::chrono::hours(12)};
};

struct DispatcherOptions {
  std::string slot;
  std::string dispatcherURL;
  std::string deliverySecretFile;  // empty: VARNO_DELIVERY_SECRET, if set
};

struct PendingOptions {
  int port = kDefaultListenerPort;
  bool portSet = false;
  std::string deliverySecretFile;  // empty: VARNO_DELIVERY_SECRET, if set
  std::shared_ptr<const cli::JsonOutput> json;
};

// The --json fields of `slot-info`, and of an event of `pending` (the keys of the wire record).
inline constexpr std::string_view kSlotInfoFields[] = {"slot", "port"};
inline constexpr std::string_view kPendingFields[] = {
    "event",   "repo",   "issue",  "title",          "user",
    "comment", "branch", "status", "matrix_room_id", "matrix_source"};

Status wakeupRun(const cli::Context& ctx, const WakeupOptions& o);
Status registerRun(const cli::Context& ctx, const RelayOptions& o);
Status deregisterRun(const cli::Context& ctx, const RelayOptions& o);
// json: the command's --json (null: text).
Status slotInfoRun(const cli::Context& ctx,
                   const std::shared_ptr<const cli::JsonOutput>& json = nullptr);
Status doneRun(const cli::Context& ctx, const DispatcherOptions& o);
Status openedPRRun(const cli::Context& ctx, const DispatcherOptions& o, const std::string& arg);
// GET http://127.0.0.1:<port>/pending, signed with the delivery secret when there is one, and
// prints the answer.
Status pendingRun(const cli::Context& ctx, const PendingOptions& o);

// POST {"slot":...} to dispatcherURL + "/slot/free". Other statuses than below 300 fail with
// "HTTP %d: %s" and the body as received.
Status notifyDispatcherDone(const net::HttpClient& client, std::string_view dispatcherURL,
                            std::string_view slot);

// The pull-request argument of `opened-pr`, read the way a formatted integer scan reads it
// (sign, base prefixes, underscores, trailing text ignored); nullopt unless it is positive.
std::optional<int64_t> parsePRNumber(std::string_view arg);

}  // namespace varno::agent
