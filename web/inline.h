// Self-contained pages: the scripts and style sheets a page refers to are
// copied into it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "web/html.h"
#include "web/static_fs.h"

namespace web {

// Inlines every script and stylesheet of the page (see Inline) and renders
// it back; everything else keeps its bytes. Fails with
// "inline html failed:<cause>".
base::Result<std::string> InlineFromString(std::string_view page, const StaticFS& fs, bool includeRemote);

// Rewrites the tokens of a page:
// - <script src=…>: the source becomes the element's content (a line end,
//   the text, a line end) and src is dropped; a source that names a host is
//   kept as a reference unless includeRemote; with removeimports="true"
//   the script's "import …;" lines are left out. Other attributes stay.
// - <link rel="stylesheet" href=…> (rel exactly so) becomes a <style>
//   element without attributes holding the style sheet.
// A source that is not a valid URL, or that cannot be read, is an error.
base::Error Inline(std::vector<html::Token>& tokens, const StaticFS& fs, bool includeRemote);

// A path without a scheme from fs; a URL by HTTP(S) GET, whose status must
// be 200 ("GET <uri> returned : <reason> (<status>)").
base::Result<std::string> readURI(const std::string& uri, const StaticFS& fs);

// The script without its import lines: lines that, trimmed, are longer than
// 7 characters, start with "import " and end with ";". Every kept line ends
// with a line end.
std::string RemoveImports(std::string_view script);

}  // namespace web
