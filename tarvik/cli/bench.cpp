#include "tarvik/cli/bench.h"

#include "base/flags.h"
#include "base/log.h"
#include "humanize/humanize.h"
#include "str/str.h"
#include "str/template.h"
#include "tarvik/cli/flag_groups.h"
#include "tarvik/jobs/congestion.h"

namespace tarvik {

const std::map<std::string, Benchmark>& Benchmarks() {
  static const std::map<std::string, Benchmark> presets = {
      {"qp", {"server {{.SArgs}} -id s{{.ID}} -P quic put -self -P quic {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/ {{.Size}}",
              "QUIC", "QUIC PUT, localhost"}},
      {"qg", {"server {{.SArgs}} -id s{{.ID}} -P quic get -size {{.Size}} -self -P quic {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/",
              "QUIC", "QUIC GET, localhost"}},
      {"qgp", {"server {{.SArgs}} -id s{{.ID}} -P quic2 put -self -P quic2 {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/ {{.Size}}",
               "QUIC2", "QUIC2 PUT, localhost"}},
      {"qgg", {"server {{.SArgs}} -id s{{.ID}} -P quic2 get -self -size {{.Size}} -P quic2 {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/",
               "QUIC2", "QUIC2 GET, localhost"}},
      {"tp", {"server {{.SArgs}} -id s{{.ID}} -P tcp put -P tcp {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/ {{.Size}}", "TCP",
              "TCP PUT, localhost"}},
      {"tsp", {"server {{.SArgs}} -id s{{.ID}} -P tcp -self put -self -P tcp {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/ {{.Size}}",
               "TCP", "TCP PUT, localhost, tls"}},
      {"tg", {"server {{.SArgs}} -id s{{.ID}} -P tcp get -size {{.Size}} -P tcp {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/", "TCP",
              "TCP GET, localhost"}},
      {"tsg", {"server {{.SArgs}} -id s{{.ID}} -P tcp -self get -self -size {{.Size}} -P tcp {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/",
               "TCP", "TCP GET, localhost, tls"}},
      {"h1cg", {"server {{.SArgs}} -id s{{.ID}} get {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/{{.Size}}", "HTTP/1.1",
                "HTTP/1.1 GET, localhost"}},
      {"h1cp", {"server {{.SArgs}} -id s{{.ID}} put {{.CArgs}} -n {{.N}} tarvik://s{{.ID}}/ {{.Size}}", "HTTP/1.1",
                "HTTP/1.1 PUT, localhost"}},
      {"h2cg", {"server -h2c {{.CArgs}} -id s{{.ID}} get {{.CArgs}} -n {{.N}} -h2c tarvik://s{{.ID}}/{{.Size}}",
                "HTTP/2(H2C)", "HTTP/2 GET, localhost, H2C (no encryption)"}},
      {"h2cp", {"server -h2c {{.CArgs}} -id s{{.ID}} put {{.CArgs}} -n {{.N}} -h2c tarvik://s{{.ID}}/ {{.Size}}",
                "HTTP/2(H2C)", "HTTP/2 PUT, localhost, H2C (no encryption)"}},
      {"h1g", {"server {{.SArgs}} -http1.1 -id s{{.ID}} -self get {{.CArgs}} -n {{.N}} -self -http1.1 tarvik://s{{.ID}}/{{.Size}}",
               "HTTPS/1.1", "HTTPS/1.1 GET, localhost, TLS"}},
      {"h1p", {"server {{.SArgs}} -http1.1 -id s{{.ID}} -self put {{.CArgs}} -n {{.N}} -self -http1.1 tarvik://s{{.ID}}/ {{.Size}}",
               "HTTPS/1.1", "HTTPS/1.1 PUT, localhost, TLS"}},
      {"h2g", {"server {{.SArgs}} -http2 -id s{{.ID}} -self get {{.CArgs}} -n {{.N}} -self -http2 tarvik://s{{.ID}}/{{.Size}}",
               "HTTPS/2", "HTTPS/2 GET , localhost, tls"}},
      {"h2p", {"server {{.SArgs}} -http2 -id s{{.ID}} -self put {{.CArgs}} -n {{.N}} -self -http2 tarvik://s{{.ID}}/ {{.Size}}",
               "HTTPS/2", "HTTPS/2 PUT , localhost, tls"}},
      {"h3g", {"server {{.SArgs}} -id s{{.ID}} -http3 get -self {{.CArgs}} -n {{.N}} -http3 tarvik://s{{.ID}}/{{.Size}}",
               "HTTPS/3", "HTTP/3 GET, localhost, tls, udp"}},
      {"h3p", {"server {{.SArgs}} -id s{{.ID}} -http3 put -self {{.CArgs}} -n {{.N}} -http3 tarvik://s{{.ID}}/ {{.Size}}",
               "HTTPS/3", "HTTP/3 PUT, localhost, tls, udp"}},
      // The server's own time limit outlasts both tests of a sequential run.
      {"r1", {"server {{.SArgs}} -m 300 -http1.1 -id s{{.ID}} -self rpm -self -http1.1 {{.CArgs}} tarvik://s{{.ID}}",
              "RPM HTTPS/1.1", "responsiveness over HTTPS/1.1, localhost, tls"}},
      {"r2", {"server {{.SArgs}} -m 300 -http2 -id s{{.ID}} -self rpm -self -http2 {{.CArgs}} tarvik://s{{.ID}}",
              "RPM HTTPS/2", "responsiveness over HTTPS/2, localhost, tls"}},
      {"r3", {"server {{.SArgs}} -m 300 -http3 -id s{{.ID}} -self rpm -self -http3 {{.CArgs}} tarvik://s{{.ID}}",
              "RPM HTTPS/3", "responsiveness over HTTP/3, localhost, tls, udp"}},
      {"http", {"b -n {{.N}} -s {{.Size}} {{.SArgs}} h1cg,h2cg", "Compare HTTP", "Compare unencrypted HTTP versions"}},
      {"https", {"b -n {{.N}} -s {{.Size}} {{.SArgs}} h1g,h2g,h3g", "Compare HTTPS", "Compare encrypted HTTP versions"}},
      {"quic", {"b -n {{.N}} -s {{.Size}} {{.SArgs}} qg,qgg then b -n {{.N}} -s {{.Size}} {{.SArgs}} qp,qgp",
                "Compare QUIC", "Compare all QUIC versions"}},
      // Both ends choose the controller: the server's paces the download.
      {"cc", {"b -n {{.N}} -s {{.Size}} {{.SArgs}} -cc reno h1cg then b -n {{.N}} -s {{.Size}} {{.SArgs}} -cc cubic h1cg "
              "then b -n {{.N}} -s {{.Size}} {{.SArgs}} -cc bbr h1cg then b -n {{.N}} -s {{.Size}} {{.SArgs}} -cc cubic "
              "qgg then b -n {{.N}} -s {{.Size}} {{.SArgs}} -cc bbr2 qgg",
              "Compare congestion", "Compare congestion controllers: HTTP/1.1 GET under reno, cubic and bbr, QUIC2 GET "
              "under cubic and bbr2, one after the other"}},
  };
  return presets;
}

base::Result<Args> ParseBench(const Args& args, JobList& list, base::Writer* w, bool fromAPI) {
  base::flags::FlagSet fs("bench", w);
  IPVersionFlags ip;
  int n = 1;
  std::string size;
  unsigned maxSeconds = 0;
  ip.Define(fs);
  fs.IntVar(&n, "n", 1, "number of streams");
  fs.StringVar(&size, "s", "20g", "number of bytes");
  fs.UintVar(&maxSeconds, "m", 0, "maximum duration in seconds the command is allowed to take");
  std::string congestion;
  fs.StringVar(&congestion, "cc", "",
               "congestion controller of the presets' servers and clients (a TCP one of the machine's, or reno, "
               "cubic, bbr or bbr2 for QUIC; the preset's own transport decides)");
  std::string presets;
  for (const auto& [key, b] : Benchmarks()) presets += base::Sprintf("  %-4s: %s\n", key.c_str(), b.Help.c_str());
  fs.SetSynopsis({.args = {{.name = "benchmark[,benchmark]"}}, .sections = {{"Available benchmark", presets}}});
  if (base::Error e = fs.Parse(args)) return e;
  auto ipVersion = ip.Version();
  if (!ipVersion) {
    fs.Usage();
    return ipVersion.error();
  }
  std::string extra = maxSeconds != 0 ? "-m " + std::to_string(maxSeconds) : "";
  if (*ipVersion != 0) extra += " -" + std::to_string(*ipVersion);
  // Checked before it reaches a template: one word, a known name.
  if (fs.IsSet("cc")) {
    if (base::Error e = CheckCongestion(congestion, false, false)) return e;
    extra += " -cc " + congestion;
  }
  if (auto sz = humanize::ParseByteUnits(size); !sz) return sz.error();
  Args rest = fs.Args();
  if (rest.empty()) {
    fs.Usage();
    return base::NewError("missing benchmark parameters");
  }
  std::vector<std::string> names;
  std::string_view list_text = rest.front();
  for (std::size_t start = 0;;) {
    auto comma = list_text.find(',', start);
    names.emplace_back(list_text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  rest.erase(rest.begin());
  // Every name is checked before anything is added: a typo never leaves
  // half a benchmark behind (and never ends the process).
  for (const auto& name : names) {
    if (!Benchmarks().count(name)) return base::Errorf("unknown benchmark: '%s'", name.c_str());
  }
  BenchmarkArgs ba{extra, extra, n, size, list.NextBatchID()};
  for (const auto& name : names) {
    const Benchmark& b = Benchmarks().at(name);
    ba.ID = list.NextBatchID();
    // Under a chosen controller the client's name says which.
    std::string clientName = congestion.empty() ? b.Name : b.Name + " " + congestion;
    ba.CArgs = extra + " -id \"" + list.MakeID(clientName, " ") + "\"";
    std::map<std::string, std::string> vars = {{"SArgs", ba.SArgs}, {"CArgs", ba.CArgs}, {"N", std::to_string(ba.N)},
                                               {"Size", ba.Size}, {"ID", std::to_string(ba.ID)}};
    auto expanded = str::ExpandTemplate(b.Tpl, name, vars);
    if (!expanded) return expanded.error();
    Args argv = str::Fields(*expanded);
    std::string shown;
    for (const auto& a : argv) shown += (shown.empty() ? "" : " ") + a;
    base::log::Global().Info().Msgf("benchmark: [%s]", shown.c_str());
    if (base::Error e = ParseCommands(argv, list, w, fromAPI)) return e;
  }
  return rest;
}

}  // namespace tarvik
