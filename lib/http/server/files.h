// Static files for any HTTP server of the program, and the content types of
// file extensions.
#pragma once

#include <string>
#include <string_view>

#include "http/common/types.h"

namespace http {

// The content type of what has no better one.
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The content type of a file extension (with its dot, matched without
// regard to case): ".html" gives "text/html; charset=utf-8"; empty when
// unknown.
std::string_view ContentTypeByExtension(std::string_view extension);

// The static files under directory: GET and HEAD of the request path taken
// relative to the directory after prefix has been removed. Paths are cleaned
// so that none leaves the directory; a directory gives its index.html or a
// listing; content types come from the file extension.
Handler FileServer(std::string directory, std::string prefix);

}  // namespace http
