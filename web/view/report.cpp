/*
 * Turns a JSON report into one HTML page and writes it to a file or shows it in a browser.
 * ReportPage fills the embedded template, then GenerateHTMLReport inlines the static files and
 * sends the result where name says. The output file is created first, so a name that cannot be
 * created ends the call before any page is built.
 */
#include "web/view/report.h"

#include "base/log.h"
#include "str/str.h"
#include "web/inline.h"
#include "web/openhtml.h"
#include "web/view/statics.h"

namespace webview {

namespace {

// The template's {{.name}} fields replaced by their values; the values are
// not scanned again.
base::Result<std::string> fill(std::string_view tmpl, const std::vector<std::pair<std::string_view, std::string>>& values) {
  std::string out;
  size_t pos = 0;
  // pos marks the end of the template text already handled. In "a{{.sun}}b" open is 1 and close is
  // 7, the field is ".sun", and pos moves to 9, leaving "b" for the tail after the loop.
  for (size_t open = tmpl.find("{{", pos); open != std::string_view::npos; open = tmpl.find("{{", pos)) {
    out += tmpl.substr(pos, open - pos);
    size_t close = tmpl.find("}}", open);
    if (close == std::string_view::npos) return base::NewError("viewer.html: failed to parse as HTML template: unclosed action");
    std::string_view field = tmpl.substr(open + 2, close - open - 2);
    bool found = false;
    for (const auto& [name, value] : values) {
      // The match is exact, so "{{ .sun }}" with spaces is an unknown field. Testing the size
      // first also keeps field[0] from being read on an empty field.
      if (field.size() == name.size() + 1 && field[0] == '.' && field.substr(1) == name) {
        out += value;
        found = true;
      }
    }
    // A separate flag is needed because a known field may have an empty value, which is no error.
    if (!found) {
      return base::Errorf("viewer.html: failed to parse as HTML template: unknown field %.*s",
                          static_cast<int>(field.size()), field.data());
    }
    pos = close + 2;
  }
  out += tmpl.substr(pos);
  return out;
}

// The report inside a script element: a "<" could end the element
// ("</script>") or open a comment; as \u003c it means the same to
// JSON.parse (in a valid report it only occurs inside strings, which our
// JSON writer already escapes).
std::string scriptSafe(std::string_view json) {
  std::string out;
  // A lower bound only: each "<" grows from one character to six.
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<std::string> ReportPage(std::string_view json) {
  const auto& fs = Statics();
  auto tmpl = fs.Find("viewer-echarts.html");
  if (!tmpl) return base::NewError("viewer.html: failed to parse as HTML template: missing");
  // Only the template is required; an icon that is not found leaves its field empty.
  return fill(*tmpl, {{"json", scriptSafe(json)},
                      {"sun", std::string(fs.Find("sun.svg").value_or(""))},
                      {"moon", std::string(fs.Find("moon.svg").value_or(""))}});
}

void GenerateHTMLReport(base::ContextPtr ctx, const std::string& name, std::string_view json) {
  auto log = base::log::Global();
  std::unique_ptr<str::SmartFile> file;
  // With ":" file stays null, and that null later selects the browser instead of a file.
  if (name != ":") {
    auto f = str::FileCreate(name);
    if (!f) {
      log.Error().Msgf("could not create html file (%s): %s", name.c_str(), f.error().Message().c_str());
      return;
    }
    file = std::move(*f);
  }
  auto page = ReportPage(json);
  if (!page) {
    log.Error().Msgf("could not inject json into html file (%s): %s", name.c_str(), page.error().Message().c_str());
    return;
  }
  bool toFile = file != nullptr;
  auto inlined = web::InlineFromString(*page, Statics(), toFile);
  if (!inlined) {
    log.Fatal().Msgf("could inline html file (%s): %s", name.c_str(), inlined.error().Message().c_str());
    // Should Fatal come back, this return keeps *inlined from being read when it holds an error.
    return;
  }
  if (toFile) {
    if (auto w = file->Write(*inlined); !w) {
      log.Fatal().Msgf("could not write to html file (%s): %s", name.c_str(), w.error().Message().c_str());
      return;
    }
    (void)file->Close();
    log.Info().Msgf("html generated to %s", name.c_str());
    return;
  }
  if (base::Error e = web::OpenHTML(ctx, std::move(*inlined), true)) {
    log.Fatal().Msgf("could not open html: %s", e.Message().c_str());
  }
}

}  // namespace webview
