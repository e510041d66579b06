// The root's standard `help` and `completion` commands, and the hidden `__complete` command that
// the completion scripts call back to list candidates.
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "base/text.hpp"
#include "cli/command.hpp"
#include "cli/json_output.hpp"
#include "cli/man.hpp"
#include "cli/version.hpp"

namespace varno::cli {

namespace {

// The command that the leading words name, and whether words were left that name nothing.
std::pair<Command*, bool> resolve(Command& root, const Args& words) {
  // Walks down the tree as far as the words match and returns the deepest command reached. For
  // `completion bash x` that is the bash command with true, since `x` matches no child.
  Command* c = &root;
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].starts_with("-")) continue;
    Command* next = c->findChild(words[i]);
    if (!next) return {c, true};
    c = next;
  }
  return {c, false};
}

// Collects the command's local flags, then the persistent flags of the command itself and of each
// ancestor. --help is put in by hand because the framework keeps that flag outside both sets.
// Shorthands are not listed, so a lone `-` brings up every visible long name.
void listFlags(Command& c, const std::string& prefix, std::ostream& out) {
  std::vector<std::string> names{"--help"};
  for (auto& f : c.flags().all())
    if (!f->hidden) names.push_back("--" + f->name);
  for (Command* p = &c; p; p = p->parent())
    for (auto& f : p->persistentFlags().all())
      if (!f->hidden) names.push_back("--" + f->name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  for (auto& n : names)
    if (n.starts_with(prefix)) out << n << "\n";
}

// The values of --json that complete `partial`, a comma-separated list whose last item is being
// typed: each field not yet in the list.
void listJsonFields(const JsonOutput& json, std::string_view partial, std::string_view before,
                    std::ostream& out) {
  size_t comma = partial.rfind(',');
  // Keeps the trailing comma, so for `title,st` done is `title,` and typed is `st`, and a field
  // `state` is printed as `title,state`. The finished items are repeated because the candidate
  // replaces the whole list.
  std::string_view done = comma == std::string_view::npos ? "" : partial.substr(0, comma + 1);
  std::string_view typed = partial.substr(done.size());
  auto given = text::split(done, ',');
  for (const auto& f : json.allFields()) {
    if (std::find(given.begin(), given.end(), f) != given.end()) continue;
    if (f.starts_with(typed)) out << before << done << f << "\n";
  }
}

// The candidates for a flag's value that start as `typed` does, each after `prefix`; nothing
// (the shell offers file names) for a flag that knows none.
void listValues(const Flag& f, const std::string& typed, const std::string& prefix,
                std::ostream& out) {
  // A completer takes precedence over the fixed choices. Its answers still pass the prefix test
  // below, so for a list value each must carry the items already typed, as completeList's do.
  std::vector<std::string> values =
      f.completeValue ? f.completeValue(typed) : std::vector<std::string>(f.choices);
  for (auto& v : values)
    if (v.starts_with(typed)) out << prefix << v << "\n";
}

// Takes the last word as the one being typed (possibly empty) and those before it as finished. The
// first case that applies answers, with plain subcommand names last. Printing nothing is a valid
// answer: the bash and zsh scripts then offer file names.
Status complete(Command& root, const Args& args, std::ostream& out) {
  Args words = args;
  std::string partial;
  if (!words.empty()) {
    partial = words.back();
    words.pop_back();
  }
  // bash splits "--events=dis" into "--events", "=" and "dis".
  if (words.size() >= 2 && words.back() == "=" && words[words.size() - 2].starts_with("--")) {
    // Rejoins the pieces so the last finished word is `--events=` while partial stays `dis`. The
    // trailing `=` marks for the steps below that a value follows.
    words.pop_back();
    words.back() += "=";
  }
  auto [c, stray] = resolve(root, words);
  // Must come before the flag lookups: --json and --jq do not exist on the command until this call
  // makes them.
  c->prepareFlags();
  const JsonOutput* json = c->jsonOutput();
  // Tested before the general `--flag=` case because the field names come from the JsonOutput, not
  // from the flag's choices.
  if (json && partial.starts_with("--json=")) {
    listJsonFields(*json, std::string_view(partial).substr(7), "--json=", out);
    return ok();
  }
  if (partial.starts_with("--") && partial.find('=') != std::string::npos) {
    // One word, "--events=dis" (zsh, fish): the value after the flag.
    const size_t eq = partial.find('=');
    // For `--events=dis` eq is 8, so the name is the 6 characters from index 2, `events`.
    // Candidates are printed with `--events=` in front, since here the shell replaces the whole
    // word.
    if (Flag* f = c->flag(partial.substr(2, eq - 2)); f && f->kind != FlagKind::kBool) {
      listValues(*f, partial.substr(eq + 1), partial.substr(0, eq + 1), out);
    }
    return ok();
  }
  if (partial.starts_with("-")) {
    listFlags(*c, partial, out);
    return ok();
  }
  if (json && !words.empty() && (words.back() == "--json" || words.back() == "--json=")) {
    listJsonFields(*json, partial, "", out);
    return ok();
  }
  if (!words.empty() && words.back().starts_with("--")) {
    // The word completes a flag's value ("--events dis", or bash's "--events=" "dis").
    std::string name = words.back().substr(2);
    const bool joined = name.ends_with('=');
    if (joined) name.pop_back();
    // A finished word such as `--state=open` already holds its value, so the word being typed is
    // not that value and the search goes on to subcommands.
    if (name.find('=') == std::string::npos) {
      Flag* f = c->flag(name);
      // A bare boolean flag does not take the next word as its value, so it falls through to the
      // subcommand names.
      if (f && (joined || f->kind != FlagKind::kBool)) {
        listValues(*f, partial, "", out);
        return ok();
      }
    }
  }
  // An earlier word matched no subcommand, so this one is an argument. The flag cases come before
  // this test because flags may follow arguments.
  if (stray) return ok();
  std::vector<std::string> names;
  for (auto& ch : c->commands()) {
    if (ch->info().hidden) continue;
    names.push_back(ch->name());
    for (auto& a : ch->info().aliases) names.push_back(a);
  }
  std::sort(names.begin(), names.end());
  for (auto& n : names)
    if (n.starts_with(partial)) out << n << "\n";
  return ok();
}

// Doubled braces are fmt's escape for the literal ones the shell needs; only {0} is filled in.
// With COMP_CWORD at 3 the slice takes words 1 and 2, leaving out the program and the word under
// the cursor. IFS is a line break alone, so each output line becomes one candidate.
std::string bashScript(const std::string& prog) {
  return fmt::format(R"(# bash completion for {0}
_{0}_complete() {{
    local cur words
    cur="${{COMP_WORDS[COMP_CWORD]}}"
    words=("${{COMP_WORDS[@]:1:COMP_CWORD-1}}")
    local IFS=$'\n'
    COMPREPLY=($("${{COMP_WORDS[0]}}" __complete "${{words[@]}}" "$cur" 2>/dev/null))
    if [[ ${{#COMPREPLY[@]}} -eq 0 ]]; then
        COMPREPLY=($(compgen -f -- "$cur"))
    fi
}}
complete -o default -F _{0}_complete {0}
)",
                     prog);
}

// Works both autoloaded from fpath, where the file body runs as the function, and sourced, where
// it registers the function with compdef. Empty elements are removed first, because empty output
// must count as no candidates for the file names to be offered.
std::string zshScript(const std::string& prog) {
  return fmt::format(R"(#compdef {0}
# zsh completion for {0}
_{0}() {{
    local -a candidates
    candidates=("${{(@f)$("${{words[1]}}" __complete "${{(@)words[2,CURRENT-1]}}" "${{words[CURRENT]}}" 2>/dev/null)}}")
    candidates=(${{candidates:#}})
    if (( ${{#candidates}} )); then
        compadd -a candidates
    else
        _files
    fi
}}
if [[ "${{funcstack[1]}}" == "_{0}" ]]; then
    _{0} "$@"
else
    compdef _{0} {0}
fi
)",
                     prog);
}

// Passes the finished words without the program name, then the current token, as __complete
// expects. Unlike in the other two scripts, -f turns file names off.
std::string fishScript(const std::string& prog) {
  return fmt::format(R"(# fish completion for {0}
function __{0}_complete
    set -l words (commandline -opc)
    set -e words[1]
    {0} __complete $words (commandline -ct) 2>/dev/null
end
complete -c {0} -f -a '(__{0}_complete)'
)",
                     prog);
}

}  // namespace

// The run functions keep a reference to root, so it must outlive them. The version text must be in
// root's info before this call, or no `version` command is added.
void addDefaultCommands(Command& root) {
  std::string prog = root.name();

  auto& help = root.addCommand({
      .use = "help [command]",
      .shortHelp = "Help about any command",
      .longHelp = "Help provides help for any command in the application.\nSimply type " + prog +
                  " help [path to command] for full details.",
  });
  help.setRun([&root](Command& c, const Args& args) -> Status {
    auto [target, stray] = resolve(root, args);
    if (stray) {
      std::string list;
      for (size_t i = 0; i < args.size(); ++i) list += (i ? " " : "") + args[i];
      c.ctx().stdout_() << "Unknown help topic [`" << list << "`]\n" << root.usageText();
      return ok();
    }
    c.ctx().stdout_() << target->helpText();
    return ok();
  });

  auto& completion = root.addCommand({
      .use = "completion",
      .shortHelp = "Generate the autocompletion script for the specified shell",
      .longHelp = "Generate the autocompletion script for " + prog +
                  " for the specified shell.\nSee each sub-command's help for details on how to "
                  "use the generated script.\n",
      .args = noArgs(),
  });
  struct Shell {
    const char* name;
    std::string (*script)(const std::string&);
    // A format string filled in at run time: {0} is the program, and literal braces must be
    // doubled, as in the zsh entry.
    const char* howto;
  };
  static const Shell shells[] = {
      {"bash", bashScript,
       "To load completions in your current shell session:\n\n\tsource <({0} completion "
       "bash)\n\nTo load completions for every new session, execute once:\n\n\t{0} completion "
       "bash > /etc/bash_completion.d/{0}\n"},
      {"zsh", zshScript,
       "To load completions in your current shell session:\n\n\tsource <({0} completion "
       "zsh)\n\nTo load completions for every new session, execute once:\n\n\t{0} completion "
       "zsh > \"${{fpath[1]}}/_{0}\"\n"},
      {"fish", fishScript,
       "To load completions in your current shell session:\n\n\t{0} completion fish | "
       "source\n\nTo load completions for every new session, execute once:\n\n\t{0} completion "
       "fish > ~/.config/fish/completions/{0}.fish\n"},
  };
  for (const Shell& sh : shells) {
    auto& cmd = completion.addCommand({
        .use = sh.name,
        .shortHelp = fmt::format("Generate the autocompletion script for {}", sh.name),
        .longHelp =
            fmt::format("Generate the autocompletion script for the {} shell.\n\n", sh.name) +
            fmt::format(fmt::runtime(sh.howto), prog),
        .args = noArgs(),
    });
    auto script = sh.script;
    cmd.setRun([script, prog](Command& c, const Args&) -> Status {
      c.ctx().stdout_() << script(prog);
      return ok();
    });
  }

  if (!root.info().version.empty()) {
    auto& version = root.addCommand({
        .use = "version",
        .shortHelp = "Print the version, commit and build type",
        .args = noArgs(),
    });
    // Static because the JsonOutput keeps a span over this table, not a copy, and reads it after
    // this function has returned.
    static constexpr std::string_view kFields[] = {"version", "commit", "describe", "build_type"};
    auto json = addJsonFlags(version, kFields);
    version.setRun([&root, prog, json](Command& c, const Args&) -> Status {
      if (json->enabled()) {
        const BuildInfo& b = buildInfo();
        json::Ordered record;
        record["version"] = b.version;
        // Outside a git checkout neither is known.
        record["commit"] = b.commit == "unknown" ? json::Ordered() : json::Ordered(b.commit);
        record["describe"] = b.describe == "unknown" ? json::Ordered() : json::Ordered(b.describe);
        record["build_type"] = b.buildType;
        return json->printRecord(c.ctx(), record);
      }
      c.ctx().stdout_() << prog << " version " << root.info().version << "\n";
      return ok();
    });
  }

  // The build's manual pages, from the same records as --help.
  auto& man = root.addCommand({
      .use = "__man-pages <dir>",
      .shortHelp = "Write a manual page for every command into a folder",
      .args = exactArgs(1),
      .hidden = true,
  });
  man.setRun([&root, prog](Command& c, const Args& args) -> Status {
    const std::string& v = root.info().version;
    // Keeps the version up to its first space: `1.4 (abc)` gives `1.4`. Without a space find
    // returns npos and substr takes it all.
    std::string source = v.empty() ? prog : fmt::format("{} {}", prog, v.substr(0, v.find(' ')));
    auto written = writeManPages(root, args[0], source);
    if (!written) return fail(written.error());
    for (const auto& f : *written) c.ctx().stdout_() << f << '\n';
    return ok();
  });

  // Flag parsing is off so that words such as `--js` reach complete() as plain text instead of
  // being parsed as flags of this command.
  auto& internal = root.addCommand({
      .use = "__complete [command-line]",
      .shortHelp = "List completion candidates for the words given",
      .hidden = true,
      .disableFlagParsing = true,
  });
  internal.setRun([&root](Command& c, const Args& args) -> Status {
    return complete(root, args, c.ctx().stdout_());
  });
}

}  // namespace varno::cli
