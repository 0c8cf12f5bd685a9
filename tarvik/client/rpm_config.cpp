/*
 * Turns a test server's configuration text into an RPMConfig, and a command argument into the URL
 * of such a configuration. ParseRPMConfig reads the text twice: json::parse builds the value that
 * the fields come from, then duplicateName streams the same bytes through duplicateFinder, since
 * the built value keeps one member per name and hides repeats. urlOf then picks and checks each
 * URL, and the three are compared by host and port. The first check that fails ends the reading
 * with its error.
 */
#include "tarvik/client/rpm_config.h"

#include <set>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include "base/text.h"
#include "http/client/proxy.h"

namespace tarvik {

namespace {

namespace json = boost::json;

constexpr std::string_view kWellKnown = "/.well-known/nq";

// Finds the first name that appears twice in one object, as "urls.x" for
// the members of the top-level "urls" object and "x" at the top.
struct duplicateFinder {
  static constexpr std::size_t max_object_size = 1000;
  static constexpr std::size_t max_array_size = 1000;
  static constexpr std::size_t max_key_size = 1000;
  // No string can reach this limit, because ParseRPMConfig refuses a larger body first.
  static constexpr std::size_t max_string_size = kMaxRPMConfig;

  // One entry per open object or array, so that the depth of levels tells path() where a key
  // stands. Each object starts with its own empty set, so the same name in two objects is no
  // repeat.
  struct level {
    bool object;
    std::string lastKey;
    std::set<std::string> keys;
  };
  std::vector<level> levels;
  std::string key;  // parts of the key being read
  std::string duplicate;

  // The path of a member of the current object, when it is a known place.
  std::string path(const std::string& k) const {
    // A repeated "upload_url" inside "urls" gives "urls.upload_url": two levels are open and the
    // outer lastKey is "urls". A repeat anywhere deeper gives "", which leaves duplicate empty and
    // lets the search go on.
    if (levels.size() == 1) return k;
    if (levels.size() == 2 && levels[0].lastKey == "urls" && levels[1].object) return "urls." + k;
    return "";
  }
  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_array_begin(json::error_code&) {
    levels.push_back({false, {}, {}});
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    levels.pop_back();
    return true;
  }
  bool on_object_begin(json::error_code&) {
    levels.push_back({true, {}, {}});
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    levels.pop_back();
    return true;
  }
  bool on_string_part(json::string_view, std::size_t, json::error_code&) { return true; }
  bool on_string(json::string_view, std::size_t, json::error_code&) { return true; }
  // The parser may hand over a key in pieces, so they collect here until on_key brings the last
  // one.
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    key.append(s.data(), s.size());
    auto& l = levels.back();
    if (!l.keys.insert(key).second && duplicate.empty()) duplicate = path(key);
    // Stored before the value is read, so that an object opening next finds its own name in the
    // level above it. The clear is needed because a moved-from string has no specified content.
    l.lastKey = std::move(key);
    key.clear();
    return true;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t, json::string_view, json::error_code&) { return true; }
  bool on_uint64(uint64_t, json::string_view, json::error_code&) { return true; }
  bool on_double(double, json::string_view, json::error_code&) { return true; }
  bool on_bool(bool, json::error_code&) { return true; }
  bool on_null(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

std::string duplicateName(std::string_view body) {
  json::basic_parser<duplicateFinder> p(json::parse_options{});
  json::error_code ec;
  p.write_some(false, body.data(), body.size(), ec);
  return p.handler().duplicate;
}

// The URL of a member, "" when absent.
base::Result<boost::urls::url> urlOf(const json::object& urls, std::string_view name, std::string_view old) {
  // The newer name wins, and the old one is looked up only without it. If both are absent the
  // error gives the newer name, while a bad value, null included, is reported under the name it
  // was found by.
  const json::value* v = urls.if_contains(name);
  std::string_view used = name;
  if (!v) {
    v = urls.if_contains(old);
    used = old;
  }
  if (!v) return base::Errorf("rpm config: missing \"urls.%.*s\"", static_cast<int>(name.size()), name.data());
  const json::string* s = v->if_string();
  auto bad = [&] {
    return base::Errorf("rpm config: \"urls.%.*s\" is not an http or https URL", static_cast<int>(used.size()),
                        used.data());
  };
  if (!s) return bad();
  auto u = boost::urls::parse_absolute_uri(std::string_view(*s));
  if (!u || (u->scheme() != "http" && u->scheme() != "https") || u->host().empty()) return bad();
  // The parse result is only a view into the JSON string, so the copy lets the URL outlive the
  // parsed value.
  boost::urls::url out(*u);
  if (out.encoded_path().empty()) out.set_path_absolute(true);  // "/" (set_path("/") gives "/./")
  return out;
}

}  // namespace

base::Result<RPMConfig> ParseRPMConfig(std::string_view body) {
  if (body.size() > kMaxRPMConfig) return base::Errorf("rpm config: larger than %zu bytes", kMaxRPMConfig);
  json::error_code ec;
  json::value v = json::parse(json::string_view(body.data(), body.size()), ec);
  if (ec) return base::Errorf("rpm config: not JSON: %s", ec.message().c_str());
  const json::object* top = v.if_object();
  if (!top) return base::NewError("rpm config: not a JSON object");
  // Runs once the top is known to be an object, which path() relies on when it takes a single open
  // level for the top one.
  if (auto dup = duplicateName(body); !dup.empty()) {
    return base::Errorf("rpm config: \"%s\" appears more than once", dup.c_str());
  }
  const json::value* version = top->if_contains("version");
  if (!version) return base::NewError("rpm config: missing \"version\"");
  // The type is tested first because to_number throws on anything but a number. Both 1 and 1.0
  // pass, the string "1" does not.
  if (!version->is_number() || version->to_number<double>() != 1) {
    return base::Errorf("rpm config: version %s is not supported", base::Quote(json::serialize(*version)).c_str());
  }
  const json::value* urls = top->if_contains("urls");
  if (!urls) return base::NewError("rpm config: missing \"urls\"");
  if (!urls->is_object()) return base::NewError("rpm config: \"urls\" is not an object");
  RPMConfig c;
  auto large = urlOf(urls->get_object(), "large_download_url", "large_https_download_url");
  if (!large) return large.error();
  auto small = urlOf(urls->get_object(), "small_download_url", "small_https_download_url");
  if (!small) return small.error();
  auto upload = urlOf(urls->get_object(), "upload_url", "https_upload_url");
  if (!upload) return upload.error();
  c.large = *large;
  c.small = *small;
  c.upload = *upload;
  // Host names compare without regard to case.
  auto authority = [](const boost::urls::url& u) { return base::ToLower(http::HostPort(u)); };
  std::string a = authority(c.large), b = authority(c.small), d = authority(c.upload);
  if (a != b || a != d) {
    return base::Errorf("rpm config: the URLs name different hosts (%s, %s, %s): they must share a connection",
                        a.c_str(), b.c_str(), d.c_str());
  }
  if (const json::value* te = top->if_contains("test_endpoint")) {
    const json::string* s = te->if_string();
    // A host name or address, nothing that could be taken for more.
    bool ok = s && !s->empty() && s->size() <= 253;
    // Without a string the loop has nothing to visit and ok is already false. "a.example:8443"
    // passes, while "a/b" fails at the slash. The cast is needed because isalnum is undefined for
    // negative char values.
    for (char ch : s ? std::string_view(*s) : std::string_view()) {
      ok = ok && (std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '.' || ch == ':');
    }
    if (!ok) return base::NewError("rpm config: \"test_endpoint\" is not a host name");
    c.testEndpoint = std::string(*s);
  }
  return c;
}

std::string RPMConfigURL(std::string_view arg) {
  std::string text(arg);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto u = boost::urls::parse_uri(text);
  // Text that does not parse goes back as it stands, with any prefix added above, so the caller
  // gets no error from here.
  if (!u) return text;
  boost::urls::url out(*u);
  if (out.path().empty() || out.path() == "/") out.set_path(kWellKnown);
  return std::string(out.buffer());
}

}  // namespace tarvik
