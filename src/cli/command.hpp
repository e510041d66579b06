#pragma once
// The command framework: command records with usage lines, summaries, aliases, argument rules,
// local and persistent flags, generated help and errors in the layout users of kubectl and gh
// know. It knows nothing of forges or slots.
//
// A command family declares its commands in a registrar:
//
//   auto opts = std::make_shared<ListOptions>();
//   auto& cmd = parent.addCommand({.use = "list", .shortHelp = "List pull requests"});
//   cmd.flags().stringVar(&opts->state, "state", "open", "Filter by state");
//   cmd.setRun([opts](cli::Command& c, const cli::Args& args) { return listRun(c.ctx(), *opts); });
#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/process.hpp"
#include "net/http_client.hpp"

namespace varno::cli {

using Args = std::vector<std::string>;

// What a run function may use besides its flags: the IO streams and the replaceable providers
// (HTTP transport, process runner, clock, environment). main() fills them with the real ones;
// tests put in stubs. Unset providers fall back to the real ones, so a test only sets what it
// replaces.
struct Context {
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Env = std::function<std::optional<std::string>(std::string_view)>;

  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  // Standard output is a terminal: outside text is then written with control characters
  // escaped (see outsideText).
  bool stdoutIsTerminal = false;
  // Standard error is a terminal: error messages (which may quote a server's answer) are then
  // written with control characters escaped (see errorText).
  bool stderrIsTerminal = false;
  std::shared_ptr<net::Transport> transport;  // null: libcurl
  process::Runner* runner = nullptr;          // null: the system runner
  Clock clock;                                // empty: the system clock
  Env env;                                    // empty: the process environment

  std::istream& stdin_() const { return *in; }
  std::ostream& stdout_() const { return *out; }
  std::ostream& stderr_() const { return *err; }

  // An HTTP client with this overall time-out (zero: none) over the context's transport.
  net::HttpClient http(std::chrono::milliseconds timeout) const;
  process::Runner& processes() const;
  std::chrono::system_clock::time_point now() const;
  // The variable's value; nullopt when unset or empty.
  std::optional<std::string> getenv(std::string_view name) const;
  // Text written by other people (forge, Matrix, search results) as it may go to standard
  // output: unchanged to a pipe or file, with control characters escaped on a terminal.
  std::string outsideText(std::string_view s) const;
  // The same for standard error: a message as it may go there.
  std::string errorText(std::string_view s) const;
};

enum class FlagKind { kString, kBool, kInt, kInt64, kStringArray };

struct Flag {
  std::string name;
  std::string shorthand;  // one letter or empty
  FlagKind kind = FlagKind::kString;
  std::string usage;
  std::string defValue;  // the default as help shows it
  bool required = false;
  bool hidden = false;
  bool changed = false;  // set on the command line
  // The value may be left out (`--json` alone): at the end of the line or before another flag
  // the flag is set to the empty text.
  bool valueOptional = false;
  // Where the value goes; exactly one is set, matching kind.
  std::string* str = nullptr;
  bool* boolean = nullptr;
  int* i32 = nullptr;
  int64_t* i64 = nullptr;
  std::vector<std::string>* array = nullptr;
  // Values the flag accepts (a string flag; empty: any), as its help names them; anything else
  // is a flag error "... flag: want one of open, closed, all".
  std::vector<std::string> choices;
  // The smallest value an integer flag accepts; below it: "... flag: want at least 1".
  std::optional<int64_t> minimum;
  // Candidates for the flag's value as the shell completes it, given the word typed so far
  // (null: the choices, if any, else the shell's own file names).
  using ValueCompleter = std::vector<std::string> (*)(std::string_view typed);
  ValueCompleter completeValue = nullptr;
  Flag& completeWith(ValueCompleter f) {
    completeValue = f;
    return *this;
  }
  Flag& oneOf(std::vector<std::string> values) {
    choices = std::move(values);
    return *this;
  }
  Flag& atLeast(int64_t v) {
    minimum = v;
    return *this;
  }
  std::string typeName() const;  // as help shows it ("string", "int", "stringArray", ...)
  // " (default <value>)" as help and the manual pages follow the usage text with it; empty for
  // a zero default, or when the usage text already says what the default is.
  std::string defaultNote() const;
  Status set(const std::string& value);  // parses and stores one occurrence
};

class FlagSet {
 public:
  Flag& stringVar(std::string* p, std::string name, std::string def, std::string usage);
  Flag& boolVar(bool* p, std::string name, bool def, std::string usage);
  Flag& intVar(int* p, std::string name, int def, std::string usage);
  Flag& intVarP(int* p, std::string name, std::string shorthand, int def, std::string usage);
  Flag& int64Var(int64_t* p, std::string name, int64_t def, std::string usage);
  Flag& stringArrayVar(std::vector<std::string>* p, std::string name, std::vector<std::string> def,
                       std::string usage);

  Flag* lookup(std::string_view name);
  Flag* lookupShorthand(std::string_view shorthand);
  const std::vector<std::unique_ptr<Flag>>& all() const { return flags_; }
  bool changed(std::string_view name) const;
  void markRequired(std::string_view name);

 private:
  Flag& add(std::string name, std::string shorthand, FlagKind kind, std::string usage,
            std::string defValue);
  std::vector<std::unique_ptr<Flag>> flags_;
};

class Command;
class JsonOutput;
using RunFunc = std::function<Status(Command&, const Args&)>;
using ArgsRule = std::function<Status(const Command&, const Args&)>;

// The kind of an error whose message is the whole report (the field list of `--json` alone):
// the framework writes it as it is, without "Error:" and the usage, and the entry adds nothing.
inline constexpr std::string_view kPlainError = "plain";

// Completion of a comma-separated list: the words of `known` that the list typed so far does
// not hold yet and whose start is its last item, each after the items before it
// ("dispatch,st" -> "dispatch,stop").
std::vector<std::string> completeList(std::string_view typed,
                                      std::initializer_list<std::string_view> known);

// Argument-count rules.
ArgsRule noArgs();                   // "unknown command %q for %q" for the first argument
ArgsRule exactArgs(int n);           // "accepts %d arg(s), received %d"
ArgsRule rangeArgs(int lo, int hi);  // "accepts between %d and %d arg(s), received %d"

struct CommandInfo {
  std::string use;
  std::string shortHelp;
  std::string longHelp;
  std::string example;
  std::vector<std::string> aliases;
  ArgsRule args;  // empty: no rule
  bool hidden = false;
  bool disableFlagParsing = false;  // every word after the command is an argument
  // The root's version text: set, the root gets a --version flag that prints
  // "<name> version <text>", and addDefaultCommands adds a `version` command that does the same.
  std::string version;
};

class Command {
 public:
  explicit Command(CommandInfo info);
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  // Adds a new subcommand built from info and returns it.
  Command& addCommand(CommandInfo info);
  // Attaches an existing command (used when a record is built before its parent is known).
  Command& addCommand(std::unique_ptr<Command> child);
  // The subcommand named like info's usage line, added from info when there is none yet: two
  // families that share a group (forgejo, ci) register in any order.
  Command& group(CommandInfo info);
  void setRun(RunFunc run) { run_ = std::move(run); }

  // The command's --json and --jq (see json_output.hpp): checked after the flags are parsed,
  // shown in help, the manual page and completion.
  void setJsonOutput(std::shared_ptr<JsonOutput> json) { json_ = std::move(json); }
  const JsonOutput* jsonOutput() const { return json_.get(); }

  FlagSet& flags() { return flags_; }                      // local
  FlagSet& persistentFlags() { return persistentFlags_; }  // inherited by subcommands
  const CommandInfo& info() const { return info_; }
  CommandInfo& info() { return info_; }
  std::string name() const;           // first word of the usage line
  std::string_view nameView() const;  // the same, without a copy (the tree is searched often)
  std::string commandPath() const;
  std::string useLine() const;
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& commands() const { return children_; }
  Command* findChild(std::string_view nameOrAlias) const;
  bool runnable() const { return static_cast<bool>(run_); }
  // Looks up a flag among the local, own persistent and inherited persistent flags.
  Flag* flag(std::string_view name);
  bool flagChanged(std::string_view name) {
    auto* f = flag(name);
    return f && f->changed;
  }

  const Context& ctx() const;

  // Creates the flags the framework adds itself (--help, and --json/--jq where set) when they
  // are not there yet: only a command that runs or shows its flags makes them.
  void prepareFlags();

  std::string helpText();   // what --help prints
  std::string usageText();  // what errors print

  // Runs the command tree with the process arguments (program name excluded); writes help and
  // errors as described in the framework's header comment. Returns the run's error, if any; the
  // caller prints it once more and maps it to the exit status.
  Status execute(const Args& args, const Context& ctx);

 private:
  friend struct Executor;
  CommandInfo info_;
  RunFunc run_;
  FlagSet flags_;
  FlagSet persistentFlags_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::shared_ptr<JsonOutput> json_;
  std::unique_ptr<Flag> helpFlag_;
  bool helpValue_ = false;
  bool versionValue_ = false;
  const Context* ctx_ = nullptr;
};

// Adds the standard `help` and `completion` commands to a root.
void addDefaultCommands(Command& root);

}  // namespace varno::cli
