/*
 * Expands a table of templates with one shared set of variables and checks each result for either
 * its exact text or its exact error message.
 */
#include "str/template.h"

#include <gtest/gtest.h>

namespace {

TEST(ExpandTemplate, SubstitutionsAndErrors) {
  // "empty" is set to an empty string while the cases' .missing has no entry: both must expand to
  // nothing.
  std::map<std::string, std::string> vars = {{"host", "10.0.0.1"}, {"size", "1g"}, {"empty", ""}};
  struct Case {
    std::string text, want, err;
  } cases[] = {
      {"get http://{{.host}}/{{.size}}", "get http://10.0.0.1/1g", ""},
      {"{{ .host }}{{.host}}", "10.0.0.110.0.0.1", ""},
      {"a {{.missing}}b{{.empty}}c", "a bc", ""},
      {"no actions, {single} braces }}", "no actions, {single} braces }}", ""},
      {"a  {{- .size -}}  \n b", "a1gb", ""},
      {"x{{/* a note */}}y", "xy", ""},
      {"line\nline\nget {{.host", "", "template: f.txt:3: unclosed action"},
      {"{{if .host}}x{{end}}", "", "template: f.txt:1: unsupported action {{if .host}}"},
      {"{{.}}", "", "template: f.txt:1: unsupported action {{.}}"},
      {"{{.a-b}}", "", "template: f.txt:1: unsupported action {{.a-b}}"},
  };
  for (const auto& c : cases) {
    auto r = str::ExpandTemplate(c.text, "f.txt", vars);
    // An empty err marks a case that must succeed, since want may itself be empty. The ASSERTs end
    // the test before a result of the wrong kind is read.
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.text;
    } else {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
