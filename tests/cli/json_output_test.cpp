// --json and --jq as every listing and view takes them: field selection and its errors before
// the run, the document's bytes, jq's results and errors, and the help, manual page and
// completion that name the fields.
#include "cli/json_output.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "cli/command.hpp"
#include "cli/man.hpp"
#include "support/json_interface.hpp"
#include "support/run_command.hpp"

namespace varno::cli {
namespace {

// The order here is the documented one: "*" expands to it, and the unknown-field error, the help
// and the manual page are expected to list the names in it.
constexpr std::string_view kItemFields[] = {"number", "title", "created_at", "done", "owner"};
constexpr std::string_view kTaskFields[] = {"id", "name"};
// The position in this table is what the selector given to addJsonFlags returns, 0 for items and 1
// for tasks. The label is printed as it stands, as in "JSON fields (tasks, with --tasks)".
constexpr JsonRecord kKinds[] = {{"items", kItemFields}, {"tasks, with --tasks", kTaskFields}};

// A listing command whose records carry what the writer's rules are about: "<", invalid UTF-8,
// a time, a boolean and an absent value.
struct JsonTree {
  Command root{{.use = "varno", .shortHelp = "test"}};
  std::shared_ptr<JsonOutput> json;
  bool tasks = false;
  // Counts entries into the run handler, so 0 after a failed run proves that the arguments were
  // refused before the handler started.
  int runs = 0;

  // The flag and both lambdas hold pointers into this object, so a JsonTree has to stay where it
  // was built.
  JsonTree() {
    auto& list = root.addCommand({.use = "list", .shortHelp = "List items"});
    list.flags().boolVar(&tasks, "tasks", false, "list tasks");
    // The kind is chosen by a callback rather than a fixed value because tasks gets its value only
    // when the arguments are parsed. With --tasks the callback yields 1, and "title" is then an
    // unknown field.
    json = addJsonFlags(list, kKinds, [this] { return tasks ? size_t{1} : size_t{0}; });
    list.setRun([this](Command& c, const Args&) -> Status {
      ++runs;
      if (!json->enabled()) {
        c.ctx().stdout_() << "text\n";
        return ok();
      }
      // The handler hands over complete records and leaves the choice and order of fields to
      // printList; the same holds for the items below.
      if (tasks) return json->printList(c.ctx(), {json::Ordered{{"id", 7}, {"name", "build"}}});
      std::vector<json::Ordered> items;
      json::Ordered a;
      a["number"] = 1;
      a["title"] = "<b>x & y</b> \xff";
      a["created_at"] = "2024-03-09T23:30:00+02:00";
      a["done"] = false;
      // An explicit null keeps the key in the record, so "owner" is still printed when it is asked
      // for.
      a["owner"] = nullptr;
      items.push_back(a);
      json::Ordered b;
      b["number"] = 2;
      b["title"] = "second";
      b["created_at"] = nullptr;
      b["done"] = true;
      b["owner"] = "ann";
      items.push_back(b);
      return json->printList(c.ctx(), items);
    });
    addDefaultCommands(root);
  }

  // message() gives "" for a successful run, which lets a table compare one string for success and
  // failure alike.
  struct Outcome {
    Status status;
    std::string out, err;
    std::string message() const { return status ? "" : status.error().message(); }
  };
  // The streams are new on each call, but tasks and runs belong to the tree and outlive it. Tests
  // that count runs or change flags therefore build a new JsonTree.
  Outcome run(Args args, bool terminal = false) {
    std::istringstream in;
    std::ostringstream out, err;
    Context ctx{.in = &in, .out = &out, .err = &err, .stdoutIsTerminal = terminal};
    auto st = root.execute(args, ctx);
    return {st, out.str(), err.str()};
  }
};

// Two sorts of failure are told apart. A bad field or filter is refused with runs at 0 and nothing
// printed. An error jq raises while filtering comes from inside the handler, so runs is 1 and the
// results before it stay in the output: with error("no two") on the second record, {"number":1} is
// already out.
TEST(JsonOutputTest, FieldsInTheOrderAskedAndTheirErrorsBeforeTheRun) {
  struct Case {
    Args args;
    std::string out;      // exact bytes on standard output
    std::string message;  // the run's error, "" for success
    bool runs = true;
  } cases[] = {
      {{"list"}, "text\n", ""},
      // Every field in its documented order; the writer's escapes and U+FFFD, absent as null.
      {{"list", "--json", "*"},
       R"([{"number":1,"title":"\u003cb\u003ex \u0026 y\u003c/b\u003e \ufffd",)"
       R"("created_at":"2024-03-09T23:30:00+02:00","done":false,"owner":null},)"
       R"({"number":2,"title":"second","created_at":null,"done":true,"owner":"ann"}])"
       "\n",
       ""},
      {{"list", "--json", "owner,number"},
       "[{\"owner\":null,\"number\":1},{\"owner\":\"ann\",\"number\":2}]\n",
       ""},
      // Spaces, repeats and empty items are forgiven; "*" adds what is not there yet.
      {{"list", "--json", " done , number,,done"},
       "[{\"done\":false,\"number\":1},{\"done\":true,\"number\":2}]\n",
       ""},
      {{"list", "--json=title,*", "--jq", ".[0] | keys_unsorted | join(\" \")"},
       "title number created_at done owner\n",
       ""},
      // The kind the flags choose has its own fields.
      {{"list", "--tasks", "--json", "name,id"}, "[{\"name\":\"build\",\"id\":7}]\n", ""},
      {{"list", "--tasks", "--json", "title"},
       "",
       "unknown JSON field \"title\"; the fields are: id, name",
       false},
      {{"list", "--json", "number,nope"},
       "",
       "unknown JSON field \"nope\"; the fields are: number, title, created_at, done, owner",
       false},
      // --jq selects; strings come out raw, other values as JSON through the writer.
      {{"list", "--json", "*", "--jq", ".[] | select(.done) | .owner"}, "ann\n", ""},
      {{"list", "--json", "title,number", "--jq", ".[0].title, .[1].number, {t: .[0].title}"},
       // jq has already replaced the invalid byte, so it comes back as the character.
       "<b>x & y</b> \xef\xbf\xbd\n2\n{\"t\":\"\\u003cb\\u003ex \\u0026 y\\u003c/b\\u003e "
       "\xef\xbf\xbd\"}\n",
       ""},
      {{"list", "--json", "number", "--jq", ".["},
       "",
       "invalid --jq expression: syntax error, unexpected $end (Unix shell quoting issues?) at "
       "<top-level>, line 1:\n.[",
       false},
      {{"list", "--jq", ".[0]"},
       "",
       "--jq filters the --json output: give --json with the fields it needs",
       false},
      // A run-time error of the filter comes after the results before it.
      {{"list", "--json", "number", "--jq",
        ".[] | if .number == 2 then error(\"no two\") else . "
        "end"},
       "{\"number\":1}\n",
       "jq: no two"},
      {{"list", "--json", "number", "--jq", ".[].number | halt_error"}, "", "jq: 1"},
  };
  // A new tree for each case starts runs at 0 and tasks at false.
  for (const auto& c : cases) {
    JsonTree t;
    auto r = t.run(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(t.runs, c.runs ? 1 : 0);
    // Standard error is compared for successful runs, and below for refused ones. For a filter
    // that fails midway just the message and the output are checked.
    if (c.message.empty()) {
      EXPECT_EQ(r.err, "");
    }
    if (!c.runs) {
      // Only the beginning is fixed, so text that follows the error line does not matter here.
      EXPECT_TRUE(r.err.starts_with("Error: " + c.message + "\n")) << r.err;
    }
  }
}

TEST(JsonOutputTest, JsonAloneListsTheFieldsOnceAndFails) {
  // At the end of the line, before another flag, or empty.
  for (Args args : {Args{"list", "--json"}, Args{"list", "--json", "--tasks"},
                    Args{"list", "--json="}, Args{"list", "--json", "--jq", "."}}) {
    JsonTree t;
    auto r = t.run(args);
    SCOPED_TRACE(::testing::PrintToString(args));
    // This has to be an ASSERT, because the next line reads error(), which a successful status
    // does not have.
    ASSERT_FALSE(r.status);
    EXPECT_TRUE(r.status.error().is(kPlainError));
    EXPECT_EQ(t.runs, 0);
    EXPECT_EQ(r.out, "");
    // Read after the run, so the expected names follow the kind the parsed flags chose: id and
    // name if --tasks took effect, the item fields otherwise.
    std::string fields =
        t.tasks ? "  id\n  name\n" : "  number\n  title\n  created_at\n  done\n  owner\n";
    // The whole of standard error is compared, which also shows that this failure gets no "Error:
    // " prefix, unlike the refusals in the table above.
    EXPECT_EQ(r.err, "Specify one or more comma-separated fields for `--json`:\n" + fields);
  }
}

// Indentation applies to each jq result by itself: the object is spread over three lines, while
// the number 7 stays on one.
TEST(JsonOutputTest, IndentedOnATerminal) {
  JsonTree t;
  auto r = t.run({"list", "--tasks", "--json", "id", "--jq", ".[0], .[0].id"}, true);
  ASSERT_TRUE(r.status) << r.message();
  EXPECT_EQ(r.out, "{\n  \"id\": 7\n}\n7\n");
  // A second tree, so that the --jq value of the first run cannot carry over into this one.
  JsonTree fresh;
  r = fresh.run({"list", "--tasks", "--json", "*"}, true);
  EXPECT_EQ(r.out, "[\n  {\n    \"id\": 7,\n    \"name\": \"build\"\n  }\n]\n");
  // Parsing the text again shows that the indented form is still one valid JSON document.
  auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc[0]["name"], "build");
}

TEST(JsonOutputTest, HelpManualPageAndCompletionNameTheFields) {
  JsonTree t;
  auto help = t.run({"list", "--help"});
  EXPECT_NE(help.out.find("      --jq expression   Filter the JSON output with a jq expression\n"
                          "      --json fields     Output JSON with the specified fields "
                          "(comma-separated, or '*' for all)\n"),
            std::string::npos)
      << help.out;
  // ends_with also pins that the field lists are the last thing in the help, after an empty line.
  EXPECT_TRUE(
      help.out.ends_with("\n\nJSON fields (items): number, title, created_at, done, owner\n"
                         "JSON fields (tasks, with --tasks): id, name\n"))
      << help.out;

  Command* list = t.root.findChild("list");
  std::string page = manPage(*list, "varno 0.1.0");
  // The manual page carries the same lines as the help, but with roff's escaped hyphens and .PP
  // between the kinds.
  EXPECT_NE(page.find(".SH JSON FIELDS\nJSON fields (items): number, title, created_at, done, "
                      "owner\n.PP\nJSON fields (tasks, with \\-\\-tasks): id, name\n"),
            std::string::npos)
      << page;

  // The last of the words is the one being completed. The fields of both kinds are offered without
  // regard to --tasks, so "n" gives number and name. After a comma the finished part is repeated
  // in front of each candidate and names already in it are left out: "number,title," offers
  // created_at but not title.
  struct Case {
    Args words;
    std::string out;
  } cases[] = {
      {{"list", "--json", ""}, "number\ntitle\ncreated_at\ndone\nowner\nid\nname\n"},
      {{"list", "--json", "n"}, "number\nname\n"},
      {{"list", "--json", "title,n"}, "title,number\ntitle,name\n"},
      {{"list", "--json", "number,title,"},
       "number,title,created_at\nnumber,title,done\nnumber,title,owner\nnumber,title,id\n"
       "number,title,name\n"},
      {{"list", "--json=o"}, "--json=owner\n"},
      {{"list", "--j"}, "--jq\n--json\n"},
      // Other flags' values are the shell's to complete.
      {{"list", "--jq", ""}, ""},
  };
  for (const auto& c : cases) {
    Args args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    auto r = t.run(args);
    EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.words);
  }
}

TEST(JsonOutputTest, ValuesWithoutAValueAreNull) {
  // A default-constructed time counts as absent. A real one keeps its fraction and its offset, as
  // the value with .5 and +02:00 below shows.
  EXPECT_EQ(jsonTime(timeutil::Time{}), json::Ordered(nullptr));
  auto t = timeutil::parseRFC3339("2024-03-09T23:30:00.5+02:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(jsonTime(*t), "2024-03-09T23:30:00.5+02:00");
  EXPECT_EQ(jsonTextOrNull(""), json::Ordered(nullptr));
  EXPECT_EQ(jsonTextOrNull("x"), "x");
  EXPECT_EQ(jsonNumberOrNull(0), json::Ordered(nullptr));
  // Zero alone stands for "no number"; a negative value is passed on unchanged.
  EXPECT_EQ(jsonNumberOrNull(-3), -3);
}

// `version` passes the table every listing and view passes.
TEST(JsonOutputTest, VersionTakesTheInterfaceEveryCommandTakes) {
  // The two fields are asked for against their declared order, so output that ignored the request
  // would not match. The filter's result is the boolean true, printed as JSON.
  auto all = testing::expectJsonInterface(
      {.args = {"version"},
       .fields = {"version", "commit", "describe", "build_type"},
       .two = {"build_type", "version"},
       .jq = ".version | test(\"^[0-9]+[.][0-9]+[.][0-9]+$\")",
       .jqOut = "true\n"},
      [](const std::vector<std::string>& args) {
        // The command tree is built anew for each call the helper makes, so flag values cannot
        // leak from one run to the next.
        Command root{{.use = "varno", .shortHelp = "test", .version = "0.1.0"}};
        addDefaultCommands(root);
        std::istringstream in;
        std::ostringstream out, err;
        Context ctx{.in = &in, .out = &out, .err = &err};
        auto st = root.execute(args, ctx);
        return testing::RunResult{st, out.str(), err.str()};
      },
      [] { return size_t{0}; });
  // With exceptions turned off, text that does not parse gives a discarded value, for which
  // is_object() is false. The assertion then fails and shows the text instead of the test ending
  // in an exception.
  auto doc = nlohmann::json::parse(all, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << all;
  EXPECT_TRUE(doc["build_type"].is_string()) << all;
}

}  // namespace
}  // namespace varno::cli
