// docs/json-output.md against the built program: every command whose manual page has JSON
// fields has a section there, and the section names each of its fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "support/binary.hpp"
#include "support/temp_dir.hpp"

namespace varno {
namespace {

// The fields that a manual page's JSON FIELDS section names.
std::vector<std::string> pageFields(const std::string& page) {
  std::vector<std::string> fields;
  auto at = page.find(".SH JSON FIELDS\n");
  if (at == std::string::npos) return fields;
  for (const auto& line : text::split(page.substr(at + 16), '\n')) {
    if (line.starts_with(".SH")) break;
    if (line.starts_with(".")) continue;
    std::string_view list = line;
    if (auto colon = list.find(':'); list.starts_with("JSON fields")) list.remove_prefix(colon + 1);
    for (const auto& f : text::split(list, ',')) {
      auto name = text::trimSpace(f);
      if (!name.empty()) fields.emplace_back(name);
    }
  }
  return fields;
}

// The command path of a page's synopsis, "\fBvarno matrix\-read <room\-id> [flags]\fP": the
// words before the first argument sketch.
std::string commandPath(const std::string& page) {
  auto at = page.find(".SH SYNOPSIS\n\\fB");
  if (at == std::string::npos) return "";
  std::string line = page.substr(at + 16, page.find('\n', at + 16) - at - 16);
  std::string path;
  for (const auto& word : text::split(line, ' ')) {
    if (word.starts_with("<") || word.starts_with("[")) break;
    path += (path.empty() ? "" : " ") + word;
  }
  for (size_t p; (p = path.find("\\-")) != std::string::npos;) path.erase(p, 1);
  return path;
}

TEST(JsonDocsTest, EveryCommandsFieldsAreDocumented) {
  testing::TempDir pages;
  auto written = testing::runVarno({"__man-pages", pages.str()});
  ASSERT_EQ(written.exitCode, 0) << written.err;
  std::string doc =
      testing::TempDir::readFile(std::string(VARNO_SOURCE_DIR) + "/docs/json-output.md");
  ASSERT_FALSE(doc.empty());
  std::vector<std::string> commands;
  for (const auto& entry : std::filesystem::directory_iterator(pages.path())) {
    auto fields = pageFields(testing::TempDir::readFile(entry.path().string()));
    if (fields.empty()) continue;
    const std::string page = testing::TempDir::readFile(entry.path().string());
    const std::string path = commandPath(page);
    commands.push_back(path);
    SCOPED_TRACE(path);
    // Its section: from the heading that names it to the next heading.
    size_t head = doc.find("`" + path + "`");
    if (head == std::string::npos) head = doc.find("`" + path + " ");
    ASSERT_NE(head, std::string::npos) << "no section names " << path;
    size_t start = doc.rfind("\n### ", head);
    ASSERT_NE(start, std::string::npos);
    size_t end = doc.find("\n### ", head);
    std::string section = doc.substr(start, end == std::string::npos ? end : end - start);
    for (const auto& f : fields) {
      EXPECT_NE(section.find("`" + f + "`"), std::string::npos) << f << " in\n" << section;
    }
  }
  // The commands that print listings and records.
  EXPECT_GE(commands.size(), 15u) << ::testing::PrintToString(commands);
}

}  // namespace
}  // namespace varno
