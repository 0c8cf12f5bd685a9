// The one place that decides how a transfer ended. Every protocol's errors
// (HTTP/1.1, HTTP/2, HTTP/3, QUIC, TCP, TLS) are sorted here by their type,
// never by their text, and the facts of the transfer turn that into its
// outcome.
#pragma once

#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "metrics/outcome.h"

namespace tarvik {

// What ended a transfer, whatever the protocol that carried it.
enum class EndCause {
  None,         // no error
  EndOfStream,  // the peer finished its side (base::ErrEOF)
  Deadline,     // our own time limit, or a connection idle for too long
  PeerCut,      // the peer reset or closed the stream early: its time limit
  Cancel,       // the run was stopped
  Other,        // anything else: a failure
};
EndCause CauseOf(const base::Error& err);
// "none", "EOF", "timeout", "reset", "canceled" or "error", for logs.
std::string_view EndCauseName(EndCause cause);

// The facts of a transfer that its ending depends on besides the error.
struct TransferFacts {
  // The peer answered: an HTTP response head arrived, a layer-4 download's
  // first byte, or an upload's body was on its way. A transfer that never
  // got that far within its time limit failed.
  bool answered = false;
  // The client's time limit, for the text of a failure without an answer;
  // zero when the deadline was some other one.
  base::Duration limit{};
};

// The outcome of a transfer that ended with err: complete without one (or
// at the end of the stream), cut by a time limit, the peer's cut or a stop
// once the peer had answered, failed otherwise. A time limit that passed
// before any answer fails with "no response within <limit>".
metrics::Ending Classify(const base::Error& err, const TransferFacts& facts);

}  // namespace tarvik
