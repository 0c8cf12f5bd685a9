// The HTML report: a self-contained page that charts a JSON report.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace webview {

// The report page with the JSON report in it, before inlining. The report
// sits in a <script type="application/json"> element that the page reads
// with JSON.parse, so nothing in it runs; an empty text gives the page with
// its "open" button.
base::Result<std::string> ReportPage(std::string_view json);

// Writes the inlined page to the file name ("-": standard output), or with
// ":" shows it in a browser through a one-shot local server. Failures
// before writing are logged; failures to inline, write or open are fatal.
void GenerateHTMLReport(base::ContextPtr ctx, const std::string& name, std::string_view json);

}  // namespace webview
