// Manual pages generated from the command tree: one page per command in section 1, named by its
// path ("varno-dispatcher-run.1"), with its synopsis, long help, flags, inherited flags, examples
// and the related pages. The build writes them with the hidden `__man-pages` command, so that
// they never drift from what --help says.
#include "cli/man.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "base/atomic_file.hpp"
#include "base/text.hpp"
#include "cli/json_output.hpp"

namespace varno::cli {

namespace {

// Text as roff reads it: backslashes escaped, and a line that would start with a control
// character ("." or "'") protected by a zero-width escape.
std::string roff(std::string_view s) {
  // Each character is handled on its own, with lineStart remembering whether a newline came just
  // before. The zero-width escape is added first and the character after it, so "a\n.b-c" becomes
  // "a\n\&.b\-c". Dashes are escaped too, so formatted text must not pass through here twice.
  std::string out;
  bool lineStart = true;
  for (char c : s) {
    if (lineStart && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    lineStart = c == '\n';
  }
  return out;
}

// The same function names the file and the SEE ALSO entries, so the references match the files
// written: "varno ci logs" gives "varno-ci-logs".
std::string pageName(const Command& c) {
  std::string path = c.commandPath();
  std::replace(path.begin(), path.end(), ' ', '-');
  return path;
}

// Decides which commands get a page, and also which children appear in a synopsis or under SEE
// ALSO, so no page refers to a child that collect would skip.
bool documented(const Command& c) {
  if (c.info().hidden || c.name() == "help") return false;
  return c.runnable() || !c.commands().empty();
}

void flagSection(std::string& out, const std::string& title,
                 const std::vector<const Flag*>& flags) {
  if (flags.empty()) return;
  out += fmt::format(".SH {}\n", title);
  for (const Flag* f : flags) {
    out += ".TP\n";
    // The dashes here are escaped by hand because the literals do not go through roff; only the
    // name does. A text flag "log-prefix" without shorthand starts as "\-\-log\-prefix" and then
    // gets its type name, which a boolean flag goes without.
    std::string head = f->shorthand.empty() ? "" : fmt::format("\\-{}, ", f->shorthand);
    head += fmt::format("\\-\\-{}", roff(f->name));
    if (f->kind != FlagKind::kBool) head += fmt::format(" {}", f->typeName());
    out += fmt::format("\\fB{}\\fP\n", head);
    out += fmt::format("{}\n", roff(f->usage + f->defaultNote()));
  }
}

// The returned pointers are borrowed from the set, which must outlive them. Sorting by name keeps
// the page independent of the order of registration.
std::vector<const Flag*> visible(const FlagSet& set) {
  std::vector<const Flag*> out;
  for (const auto& f : set.all())
    if (!f->hidden) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// Parents come before their children. Returning early on an undocumented command drops its whole
// subtree, even children that would qualify themselves.
void collect(Command& c, std::vector<Command*>& out) {
  if (!documented(c)) return;
  out.push_back(&c);
  for (const auto& child : c.commands()) collect(*child, out);
}

}  // namespace

std::string manPage(Command& c, std::string_view source) {
  c.prepareFlags();
  std::string name = pageName(c);
  std::string upper = name;
  // The unsigned char parameter matters: toupper is undefined for negative values, which a plain
  // char can hold for bytes above 127.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
  // For the root command there is no blank to find, and substr with npos then keeps the whole
  // path.
  std::string root = c.commandPath().substr(0, c.commandPath().find(' '));
  std::string out = fmt::format(".TH \"{}\" \"1\" \"\" \"{}\" \"{} Manual\"\n", roff(upper),
                                roff(source), roff(root));
  out += fmt::format(".SH NAME\n{} \\- {}\n", roff(name), roff(c.info().shortHelp));
  out += ".SH SYNOPSIS\n";
  if (c.runnable()) out += fmt::format("\\fB{}\\fP\n", roff(c.useLine()));
  bool subs = std::any_of(c.commands().begin(), c.commands().end(),
                          [](const auto& ch) { return documented(*ch); });
  if (subs) {
    // The break puts the two synopsis forms on separate lines; without it roff would fill them
    // into one.
    if (c.runnable()) out += ".br\n";
    out += fmt::format("\\fB{} [command]\\fP\n", roff(c.commandPath()));
  }
  std::string description = c.info().longHelp.empty() ? c.info().shortHelp : c.info().longHelp;
  out += fmt::format(".SH DESCRIPTION\n{}\n", roff(text::trimSpace(description)));

  // The --help and --version flags are the framework's own; the page lists the command's.
  std::vector<const Flag*> local = visible(c.flags());
  // Each list is sorted separately, so persistent flags follow the local ones instead of mixing
  // with them.
  for (const Flag* f : visible(c.persistentFlags())) local.push_back(f);
  flagSection(out, "OPTIONS", local);
  std::vector<const Flag*> inherited;
  // Walks from the nearest parent up to the root, so closer ancestors' flags come first.
  for (Command* p = c.parent(); p; p = p->parent())
    for (const Flag* f : visible(p->persistentFlags())) inherited.push_back(f);
  flagSection(out, "OPTIONS INHERITED FROM PARENT COMMANDS", inherited);

  if (const JsonOutput* json = c.jsonOutput()) {
    out += ".SH JSON FIELDS\n";
    bool first = true;
    for (const auto& line : text::split(json->helpText(), '\n')) {
      // A paragraph break separates one record's field list from the next; the very first line
      // needs none, as it follows the section heading.
      if (line.starts_with("JSON fields") && !first) out += ".PP\n";
      first = false;
      out += roff(text::trimSpace(line)) + "\n";
    }
  }
  if (!c.info().example.empty()) {
    // No-fill mode keeps the example's own line breaks, which roff would otherwise join into
    // paragraphs.
    out += fmt::format(".SH EXAMPLE\n.PP\n.RS\n.nf\n{}\n.fi\n.RE\n", roff(c.info().example));
  }
  std::vector<std::string> related;
  if (c.parent()) related.push_back(pageName(*c.parent()));
  std::vector<std::string> children;
  for (const auto& ch : c.commands())
    if (documented(*ch)) children.push_back(pageName(*ch));
  std::sort(children.begin(), children.end());
  related.insert(related.end(), children.begin(), children.end());
  if (!related.empty()) {
    out += ".SH SEE ALSO\n";
    for (size_t i = 0; i < related.size(); ++i) {
      // Entries are joined by ", " and the last one ends the line, so a lone entry gets just the
      // newline.
      out += fmt::format("\\fB{}(1)\\fP{}", roff(related[i]), i + 1 < related.size() ? ", " : "\n");
    }
  }
  return out;
}

Result<std::vector<std::string>> writeManPages(Command& root, const std::string& dir,
                                               std::string_view source) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // The error code is tested, not the return value, because create_directories also returns false
  // when the directory already exists.
  if (ec) return fail(errorf("creating {}: {}", dir, ec.message()));
  std::vector<Command*> commands;
  collect(root, commands);
  std::vector<std::string> written;
  for (Command* c : commands) {
    std::string path = (std::filesystem::path(dir) / fmt::format("{}.1", pageName(*c))).string();
    // The first failure ends the run with an error and without the list; pages written before it
    // stay on disk.
    if (auto st = fileutil::writeFileAtomic(path, manPage(*c, source), 0644); !st)
      return fail(st.error());
    written.push_back(path);
  }
  return written;
}

}  // namespace varno::cli
