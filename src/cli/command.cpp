#include "cli/command.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ostream>
#include <sstream>

#include "base/text.hpp"
#include "cli/json_output.hpp"

namespace varno::cli {

namespace {

// Compares the help text of the default, not the value, so it depends on the spellings the *Var
// methods store: "false", "0", and "[]" from joinArray. A flag that matches gets no "(default
// ...)" in its usage line.
bool isZeroDefault(const Flag& f) {
  switch (f.kind) {
    case FlagKind::kBool:
      return f.defValue == "false";
    case FlagKind::kString:
      return f.defValue.empty();
    case FlagKind::kInt:
    case FlagKind::kInt64:
      return f.defValue == "0";
    case FlagKind::kStringArray:
      return f.defValue == "[]";
  }
  return false;
}

}  // namespace

std::string Flag::defaultNote() const {
  // A usage text that says what the default is ("(default: auto-detected from worktree
  // path)") would otherwise name it twice.
  if (isZeroDefault(*this) || usage.find("(default") != std::string::npos) return "";
  return kind == FlagKind::kString ? " (default " + text::quote(defValue) + ")"
                                   : " (default " + defValue + ")";
}

namespace {

// For help text alone: {"a", "b"} becomes "[a,b]" and an empty list "[]", the form isZeroDefault
// looks for.
std::string joinArray(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += v[i];
  }
  return s + "]";
}

// The size test comes first because n - s.size() is unsigned and would wrap for a string longer
// than n.
std::string rpad(const std::string& s, size_t n) {
  return s.size() >= n ? s : s + std::string(n - s.size(), ' ');
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

// Levenshtein distance, ignoring letter case, for "Did you mean this?".
size_t distance(std::string_view a, std::string_view b) {
  // Two rows are enough: prev holds the costs for the first i - 1 letters of a, cur those for the
  // first i. For "lst" and "list" the result is 1, one insertion.
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Turning an empty prefix of a into j letters of b takes j insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // The casts matter: tolower is undefined for negative values, which a plain char above 0x7F
      // can have.
      size_t cost = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                            std::tolower(static_cast<unsigned char>(b[j - 1]))
                        ? 0
                        : 1;
      // The three candidates are a deletion, an insertion, and a substitution that costs nothing
      // when the letters match.
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + cost});
    }
    std::swap(prev, cur);
  }
  // After the last swap the finished row is in prev. With an empty a the loop never runs and the
  // first row gives b.size().
  return prev[b.size()];
}

// Usage lines of a set of flags, aligned as kubectl and gh print them.
std::string flagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> lines;
  size_t maxlen = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    std::string line = f->shorthand.empty() ? fmt::format("      --{}", f->name)
                                            : fmt::format("  -{}, --{}", f->shorthand, f->name);
    std::string usage = f->usage;
    std::string varname = f->typeName();
    // A `word` in back quotes names the value in the usage line.
    if (auto a = usage.find('`'); a != std::string::npos) {
      if (auto b = usage.find('`', a + 1); b != std::string::npos) {
        varname = usage.substr(a + 1, b - a - 1);
        usage = usage.substr(0, a) + varname + usage.substr(b + 1);
      }
    }
    if (!varname.empty()) line += " " + varname;
    maxlen = std::max(maxlen, line.size());
    usage += f->defaultNote();
    lines.emplace_back(line, usage);
  }
  std::string out;
  for (auto& [left, usage] : lines) {
    std::string u = usage;
    // Continuation lines of a multi-line usage align with the first.
    std::string indent(maxlen + 3, ' ');
    for (size_t p = u.find('\n'); p != std::string::npos; p = u.find('\n', p + 1 + indent.size()))
      u.insert(p + 1, indent);
    out += left + std::string(maxlen - left.size(), ' ') + "   " + u + "\n";
  }
  return out;
}

}  // namespace

// ---- flags ----

std::string Flag::typeName() const {
  // A bool has no type name because it needs no value, and flagUsages then prints nothing after
  // the flag's name. Both integer widths read as "int".
  switch (kind) {
    case FlagKind::kString:
      return "string";
    case FlagKind::kBool:
      return "";
    case FlagKind::kInt:
    case FlagKind::kInt64:
      return "int";
    case FlagKind::kStringArray:
      return "stringArray";
  }
  return "";
}

// Checks the value before storing it: on an error the target variable and changed keep their
// former state. The pointer that matches kind must have been set, as the *Var methods do.
Status Flag::set(const std::string& value) {
  auto invalid = [&](std::string_view why) {
    std::string flagName =
        shorthand.empty() ? "--" + name : fmt::format("-{}, --{}", shorthand, name);
    return fail(errorf("invalid argument {} for {} flag: {}", text::quote(value),
                       text::quote(flagName), why));
  };
  switch (kind) {
    case FlagKind::kString:
      // The match is exact, including letter case. The default does not pass through here, so it
      // is not compared with the choices.
      if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end()) {
        std::string list;
        for (const auto& c : choices) list += (list.empty() ? "" : ", ") + c;
        return invalid("want one of " + list);
      }
      *str = value;
      break;
    case FlagKind::kBool: {
      // Just these spellings count: "yes" or "tRUE" is an error.
      static const std::vector<std::string> yes{"1", "t", "T", "true", "TRUE", "True"};
      static const std::vector<std::string> no{"0", "f", "F", "false", "FALSE", "False"};
      if (std::find(yes.begin(), yes.end(), value) != yes.end())
        *boolean = true;
      else if (std::find(no.begin(), no.end(), value) != no.end())
        *boolean = false;
      else
        return invalid("want true or false");
      break;
    }
    case FlagKind::kInt:
    case FlagKind::kInt64: {
      auto v = text::parseIntAnyBase(value);
      if (!v) {
        // Picks the wording for a failed parse from the characters: a value of digits, signs and
        // underscores is called out of range, while one such as "12x" is called not a whole
        // number.
        bool digits =
            !value.empty() && value.find_first_not_of("+-0123456789_") == std::string::npos;
        return invalid(digits ? "out of range" : "not a whole number");
      }
      // Tested before the 32-bit range, so with a minimum of 1 a value of 0 reads "want at least
      // 1" for either integer kind.
      if (minimum && *v < *minimum) return invalid(fmt::format("want at least {}", *minimum));
      if (kind == FlagKind::kInt) {
        // Must come before the cast: 3000000000 fits in 64 bits but not in an int, and would be
        // stored as a different number.
        if (*v < INT32_MIN || *v > INT32_MAX) return invalid("out of range");
        *i32 = static_cast<int>(*v);
      } else {
        *i64 = *v;
      }
      break;
    }
    case FlagKind::kStringArray:
      // The first occurrence replaces the default; later ones append. Never split at commas.
      if (!changed) array->clear();
      array->push_back(value);
      break;
  }
  // Reached on success alone, and after the array case has read the old value. The required-flag
  // check and Command::flagChanged rely on it.
  changed = true;
  return ok();
}

// Each Flag lives in its own allocation, so the returned reference and pointers from lookup stay
// valid as flags_ grows. The caller still has to set the target pointer for the kind. Names are
// not checked for duplicates; lookup returns the one added first.
Flag& FlagSet::add(std::string name, std::string shorthand, FlagKind kind, std::string usage,
                   std::string defValue) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->kind = kind;
  f->usage = std::move(usage);
  f->defValue = std::move(defValue);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

// Writes the default to the target at once, so the variable is valid even if the flag never
// appears. That write comes before def is moved into add. The target must live as long as the flag
// can be set, since only its address is kept.
Flag& FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  auto& f = add(std::move(name), "", FlagKind::kString, std::move(usage), std::move(def));
  f.str = p;
  return f;
}
Flag& FlagSet::boolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  auto& f = add(std::move(name), "", FlagKind::kBool, std::move(usage), def ? "true" : "false");
  f.boolean = p;
  return f;
}
Flag& FlagSet::intVarP(int* p, std::string name, std::string shorthand, int def,
                       std::string usage) {
  *p = def;
  auto& f = add(std::move(name), std::move(shorthand), FlagKind::kInt, std::move(usage),
                std::to_string(def));
  f.i32 = p;
  return f;
}
Flag& FlagSet::intVar(int* p, std::string name, int def, std::string usage) {
  return intVarP(p, std::move(name), "", def, std::move(usage));
}
Flag& FlagSet::int64Var(int64_t* p, std::string name, int64_t def, std::string usage) {
  *p = def;
  auto& f = add(std::move(name), "", FlagKind::kInt64, std::move(usage), std::to_string(def));
  f.i64 = p;
  return f;
}
// The default is stored in the target now; Flag::set clears it when the first value arrives, so
// given values replace the default instead of extending it.
Flag& FlagSet::stringArrayVar(std::vector<std::string>* p, std::string name,
                              std::vector<std::string> def, std::string usage) {
  *p = def;
  auto& f = add(std::move(name), "", FlagKind::kStringArray, std::move(usage), joinArray(def));
  f.array = p;
  return f;
}

Flag* FlagSet::lookup(std::string_view name) {
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  return nullptr;
}
// Flags without a shorthand are skipped, so an empty search text cannot match them.
Flag* FlagSet::lookupShorthand(std::string_view shorthand) {
  for (auto& f : flags_)
    if (!f->shorthand.empty() && f->shorthand == shorthand) return f.get();
  return nullptr;
}
// A name that is not in this set counts as unchanged.
bool FlagSet::changed(std::string_view name) const {
  for (auto& f : flags_)
    if (f->name == name) return f->changed;
  return false;
}
// Looks in this set alone and does nothing for an unknown name, so call it after the flag has been
// added, on the set that holds it.
void FlagSet::markRequired(std::string_view name) {
  if (auto* f = lookup(name)) f->required = true;
}

// ---- argument rules ----

std::vector<std::string> completeList(std::string_view typed,
                                      std::initializer_list<std::string_view> known) {
  const size_t comma = typed.rfind(',');
  const std::string_view head = comma == std::string_view::npos ? "" : typed.substr(0, comma + 1);
  const std::string_view last = typed.substr(head.size());
  const auto listed = text::split(head, ',');
  std::vector<std::string> out;
  for (std::string_view word : known) {
    if (!word.starts_with(last)) continue;
    if (std::find(listed.begin(), listed.end(), word) != listed.end()) continue;
    out.push_back(std::string(head) + std::string(word));
  }
  return out;
}

ArgsRule noArgs() {
  return [](const Command& c, const Args& args) -> Status {
    if (!args.empty()) {
      return fail(
          errorf("unknown command {} for {}", text::quote(args[0]), text::quote(c.commandPath())));
    }
    return ok();
  };
}
// n is captured by value because the rule outlives this call inside CommandInfo.
ArgsRule exactArgs(int n) {
  return [n](const Command&, const Args& args) -> Status {
    if (static_cast<int>(args.size()) != n) {
      return fail(errorf("accepts {} arg(s), received {}", n, args.size()));
    }
    return ok();
  };
}
ArgsRule rangeArgs(int lo, int hi) {
  return [lo, hi](const Command&, const Args& args) -> Status {
    // Both bounds are inclusive: rangeArgs(1, 2) accepts one or two arguments.
    int n = static_cast<int>(args.size());
    if (n < lo || n > hi) {
      return fail(errorf("accepts between {} and {} arg(s), received {}", lo, hi, n));
    }
    return ok();
  };
}

// ---- commands ----

Command::Command(CommandInfo info) : info_(std::move(info)) {
  // The flag keeps the address of versionValue_, so a command must stay where it was built;
  // copying is deleted for the class and children are held by pointer.
  if (!info_.version.empty()) {
    flags_.boolVar(&versionValue_, "version", false, "version for " + name());
  }
}

Command& Command::addCommand(CommandInfo info) {
  return addCommand(std::make_unique<Command>(std::move(info)));
}
// Takes ownership and stores a raw pointer back to this command, which paths, persistent flags and
// ctx() follow upwards. The child must not be null.
Command& Command::addCommand(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// The probe exists to apply name() to the new record before anything is added. findChild also
// matches aliases. When a command is found it keeps its own record and the new info is dropped.
Command& Command::group(CommandInfo info) {
  Command probe(std::move(info));
  if (auto* existing = findChild(probe.name())) return *existing;
  return addCommand(std::move(probe.info_));
}

std::string Command::name() const { return std::string(nameView()); }
std::string_view Command::nameView() const {
  std::string_view use = info_.use;
  return use.substr(0, use.find(' '));
}
std::string Command::commandPath() const {
  return parent_ ? parent_->commandPath() + " " + name() : name();
}

Command* Command::findChild(std::string_view word) const {
  for (auto& c : children_) {
    if (c->nameView() == word) return c.get();
    for (auto& a : c->info_.aliases)
      if (a == word) return c.get();
  }
  return nullptr;
}

// The nearest definition wins: local flags, then this command's persistent flags, then those of
// each ancestor. The generated help flag comes before them once usageText() has created it.
Flag* Command::flag(std::string_view name) {
  if (name == "help" && helpFlag_) return helpFlag_.get();
  if (auto* f = flags_.lookup(name)) return f;
  for (Command* c = this; c; c = c->parent_)
    if (auto* f = c->persistentFlags_.lookup(name)) return f;
  return nullptr;
}

// execute() sets the context on the command it is called on, and a subcommand finds it by walking
// up. The pointer is not owned, so the context must outlive its use by the commands.
const Context& Command::ctx() const {
  for (const Command* c = this; c; c = c->parent_)
    if (c->ctx_) return *c->ctx_;
  static std::istringstream noInput;
  static Context none{&noInput, nullptr, nullptr};
  return none;
}

namespace {
std::vector<const Flag*> localFlagList(Command& c) {
  std::vector<const Flag*> v;
  for (auto& f : c.flags().all()) v.push_back(f.get());
  for (auto& f : c.persistentFlags().all()) v.push_back(f.get());
  if (auto* h = c.flag("help")) v.push_back(h);
  return v;
}
std::vector<const Flag*> inheritedFlagList(Command& c) {
  std::vector<const Flag*> v;
  for (Command* p = c.parent(); p; p = p->parent())
    for (auto& f : p->persistentFlags().all())
      if (!c.flags().lookup(f->name)) v.push_back(f.get());
  return v;
}
bool hasAvailableSubCommands(const Command& c) {
  for (auto& ch : c.commands())
    if (!ch->info().hidden) return true;
  return false;
}
std::vector<const Command*> sortedChildren(const Command& c) {
  std::vector<const Command*> v;
  for (auto& ch : c.commands()) v.push_back(ch.get());
  std::sort(v.begin(), v.end(),
            [](const Command* a, const Command* b) { return a->nameView() < b->nameView(); });
  return v;
}
}  // namespace

// A parent contributes its path, while this command contributes its whole usage line: "view <id>"
// under "app item" gives "app item view <id> [flags]".
std::string Command::useLine() const {
  std::string line = parent_ ? parent_->commandPath() + " " + info_.use : info_.use;
  // Every command has at least the help flag.
  if (line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

void Command::prepareFlags() {
  if (json_) json_->addFlags(*this);
  if (!helpFlag_) {
    helpFlag_ = std::make_unique<Flag>();
    helpFlag_->name = "help";
    helpFlag_->shorthand = "h";
    helpFlag_->kind = FlagKind::kBool;
    helpFlag_->usage = "help for " + name();
    helpFlag_->defValue = "false";
    helpFlag_->boolean = &helpValue_;
  }
}

std::string Command::usageText() {
  prepareFlags();
  std::string s = "Usage:";
  if (runnable()) s += "\n  " + useLine();
  bool subs = hasAvailableSubCommands(*this);
  if (subs) s += "\n  " + commandPath() + " [command]";
  if (!info_.aliases.empty()) {
    s += "\n\nAliases:\n  " + name();
    for (auto& a : info_.aliases) s += ", " + a;
  }
  if (!info_.example.empty()) s += "\n\nExamples:\n" + info_.example;
  if (subs) {
    s += "\n\nAvailable Commands:";
    size_t pad = 11;
    for (auto& ch : children_) pad = std::max(pad, ch->name().size());
    for (const Command* ch : sortedChildren(*this)) {
      if (ch->info_.hidden) continue;
      if (!ch->runnable() && ch->children_.empty() && ch->name() != "help") continue;
      s += "\n  " + rpad(ch->name(), pad) + " " + ch->info_.shortHelp;
    }
  }
  auto local = localFlagList(*this);
  if (!local.empty()) s += "\n\nFlags:\n" + trimRight(flagUsages(local));
  auto inherited = inheritedFlagList(*this);
  if (!inherited.empty()) s += "\n\nGlobal Flags:\n" + trimRight(flagUsages(inherited));
  if (subs) {
    s += "\n\nUse \"" + commandPath() + " [command] --help\" for more information about a command.";
  }
  return s + "\n";
}

std::string Command::helpText() {
  std::string head = trimRight(info_.longHelp.empty() ? info_.shortHelp : info_.longHelp);
  std::string s;
  if (!head.empty()) s = head + "\n\n";
  if (runnable() || !children_.empty()) s += usageText();
  if (json_) s += "\n" + json_->helpText() + "\n";
  return s;
}

// ---- execution ----

struct Executor {
  static bool isFlagWord(const std::string& arg) { return arg.size() > 1 && arg[0] == '-'; }

  // Whether args[i], a flag, takes the next word as its value, for walking past both when
  // finding the command.
  static bool consumesNext(Command& c, const Args& args, size_t i) {
    Flag* f = valueFlag(c, args[i]);
    if (!f) return false;
    return !f->valueOptional || (i + 1 < args.size() && !isFlagWord(args[i + 1]));
  }

  // The flag that arg names when it takes a value and has none after "=".
  static Flag* valueFlag(Command& c, const std::string& arg) {
    if (arg.size() < 2 || arg[0] != '-' || arg.find('=') != std::string::npos) return nullptr;
    Flag* f = nullptr;
    if (arg[1] == '-') {
      f = c.flag(arg.substr(2));
    } else if (arg.size() == 2) {
      std::string sh = arg.substr(1);
      for (Command* p = &c; p && !f; p = p->parent_) {
        f = p == &c ? c.flags_.lookupShorthand(sh) : nullptr;
        if (!f) f = p->persistentFlags_.lookupShorthand(sh);
      }
    }
    return f && f->kind != FlagKind::kBool ? f : nullptr;
  }

  // The deepest command that the leading words name, and the words left for it.
  static std::pair<Command*, Args> find(Command& root, const Args& args) {
    Command* c = &root;
    Args rest = args;
    while (true) {
      // The first word that is not a flag (or a flag's value) names a subcommand, if any.
      size_t i = 0;
      std::optional<size_t> word;
      for (; i < rest.size(); ++i) {
        const std::string& a = rest[i];
        if (a == "--") break;
        if (isFlagWord(a)) {
          if (consumesNext(*c, rest, i)) ++i;
          continue;
        }
        word = i;
        break;
      }
      if (!word) return {c, rest};
      Command* next = c->findChild(rest[*word]);
      if (!next) return {c, rest};
      rest.erase(rest.begin() + static_cast<long>(*word));
      c = next;
    }
  }

  static std::string suggestions(Command& c, const std::string& typed) {
    std::vector<std::string> found;
    for (const Command* ch : sortedChildren(c)) {
      if (ch->info_.hidden) continue;
      // Two edits cover swapped letters, as in "lsit" for "list". The prefix test adds longer
      // names that were cut short, such as "comp" for "completion".
      bool close = distance(typed, ch->name()) <= 2 ||
                   text::hasPrefix(text::toLower(ch->name()), text::toLower(typed));
      if (close) found.push_back(ch->name());
    }
    if (found.empty()) return "";
    std::string s = "\n\nDid you mean this?\n";
    for (auto& f : found) s += "\t" + f + "\n";
    return s;
  }

  static Flag* lookupAny(Command& c, std::string_view name, bool shorthand) {
    if (!shorthand) return c.flag(name);
    // "h" always means help, ahead of any flag that declares the same shorthand.
    if (name == "h") return c.flag("help");
    if (auto* f = c.flags_.lookupShorthand(name)) return f;
    for (Command* p = &c; p; p = p->parent_)
      if (auto* f = p->persistentFlags_.lookupShorthand(name)) return f;
    return nullptr;
  }

  static Status parseFlags(Command& c, const Args& args, Args& positional) {
    for (size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (a == "--") {
        positional.insert(positional.end(), args.begin() + static_cast<long>(i) + 1, args.end());
        break;
      }
      if (a.size() < 2 || a[0] != '-') {
        positional.push_back(a);
        continue;
      }
      if (a[1] == '-') {
        std::string body = a.substr(2);
        std::optional<std::string> value;
        if (auto eq = body.find('='); eq != std::string::npos) {
          value = body.substr(eq + 1);
          body = body.substr(0, eq);
        }
        Flag* f = lookupAny(c, body, false);
        if (!f) return fail(errorf("unknown flag: --{}", body));
        if (!value) {
          if (f->kind == FlagKind::kBool)
            value = "true";
          else if (f->valueOptional && (i + 1 >= args.size() || isFlagWord(args[i + 1])))
            value = "";
          else if (i + 1 < args.size())
            value = args[++i];
          else
            return fail(errorf("flag needs an argument: --{}", body));
        }
        if (auto st = f->set(*value); !st) return st;
        continue;
      }
      // Shorthand flags, possibly combined ("-abc", "-n5", "-n 5").
      for (size_t j = 1; j < a.size(); ++j) {
        std::string sh(1, a[j]);
        Flag* f = lookupAny(c, sh, true);
        if (!f) return fail(errorf("unknown shorthand flag: '{}' in {}", sh, a));
        if (f->kind == FlagKind::kBool) {
          std::string v = "true";
          if (j + 1 < a.size() && a[j + 1] == '=') {
            v = a.substr(j + 2);
            j = a.size();
          }
          if (auto st = f->set(v); !st) return st;
          continue;
        }
        std::string v;
        if (j + 1 < a.size()) {
          v = a.substr(a[j + 1] == '=' ? j + 2 : j + 1);
        } else if (i + 1 < args.size()) {
          v = args[++i];
        } else {
          return fail(errorf("flag needs an argument: '{}' in {}", sh, a));
        }
        if (auto st = f->set(v); !st) return st;
        break;
      }
    }
    return ok();
  }

  // Prints either the full usage or a one-line hint. It goes through c.ctx(), so execute() must
  // have stored the context first.
  static void printError(Command& c, const Error& e, bool withUsage) {
    std::ostream& err = c.ctx().stderr_();
    err << "Error: " << c.ctx().errorText(e.message()) << "\n";
    if (withUsage)
      err << c.usageText() << "\n";
    else
      err << "Run '" << c.commandPath() << " --help' for usage.\n";
  }
};

Status Command::execute(const Args& args, const Context& ctx) {
  ctx_ = &ctx;
  auto [cmd, rest] = Executor::find(*this, args);
  Command& c = *cmd;
  c.prepareFlags();

  // Only the root rejects a word that names none of its subcommands; a group shows its help.
  if (!c.info_.args && !c.parent_ && !c.children_.empty()) {
    Args words;
    for (size_t i = 0; i < rest.size(); ++i) {
      const std::string& a = rest[i];
      if (a == "--") break;
      if (Executor::isFlagWord(a)) {
        if (Executor::consumesNext(c, rest, i)) ++i;
        continue;
      }
      words.push_back(a);
    }
    if (!words.empty()) {
      Error e = errorf("unknown command {} for {}{}", text::quote(words[0]),
                       text::quote(c.commandPath()), Executor::suggestions(c, words[0]));
      Executor::printError(c, e, false);
      return fail(e);
    }
  }

  Args positional;
  if (c.info_.disableFlagParsing)
    positional = rest;
  else if (auto st = Executor::parseFlags(c, rest, positional); !st) {
    Executor::printError(c, st.error(), true);
    return st;
  }
  if (c.versionValue_ && !c.helpValue_) {
    ctx.stdout_() << c.name() << " version " << c.info_.version << "\n";
    return ok();
  }
  if (c.helpValue_ || !c.runnable()) {
    ctx.stdout_() << c.helpText();
    return ok();
  }
  // --json and --jq before anything else is checked: a mistake there is a flag error.
  if (c.json_) {
    if (auto st = c.json_->check(); !st) {
      if (st.error().is(kPlainError))
        ctx.stderr_() << ctx.errorText(st.error().message()) << "\n";
      else
        Executor::printError(c, st.error(), true);
      return st;
    }
  }
  if (c.info_.args) {
    if (auto st = c.info_.args(c, positional); !st) {
      Executor::printError(c, st.error(), true);
      return st;
    }
  }
  std::vector<std::string> missing;
  auto checkRequired = [&](FlagSet& fs) {
    for (auto& f : fs.all())
      if (f->required && !f->changed) missing.push_back(text::quote(f->name));
  };
  checkRequired(c.flags_);
  for (Command* p = &c; p; p = p->parent_) checkRequired(p->persistentFlags_);
  if (!missing.empty()) {
    std::string list;
    for (size_t i = 0; i < missing.size(); ++i) list += (i ? ", " : "") + missing[i];
    Error e = errorf("required flag(s) {} not set", list);
    Executor::printError(c, e, true);
    return fail(e);
  }
  auto st = c.run_(c, positional);
  if (!st) Executor::printError(c, st.error(), true);
  return st;
}

}  // namespace varno::cli
