// How a transfer ended. Every transfer of the program, on every protocol,
// ends in exactly one of three ways, and its clock stops accordingly.
#pragma once

#include <string_view>

#include "base/error.h"

namespace metrics {

enum class Outcome {
  Complete,  // everything asked for arrived; the clock stops at the last byte
  Cut,       // a time limit or a stop ended it early; what arrived is the figure
  Failed,    // an error ended it; the record carries the error
};

// Who cut a transfer short.
enum class CutCause {
  None,
  OwnLimit,   // this side's own time limit (-m)
  PeerLimit,  // the peer's time limit: it reset or closed the stream early
  Cancel,     // the run was stopped (a signal, the API, the end of a plan)
};

// The end of one transfer: its outcome, the cause of a cut, and the error
// of a failure (or the error that carried a cut, for logs).
struct Ending {
  Outcome outcome = Outcome::Complete;
  CutCause cause = CutCause::None;
  base::Error err;

  static Ending Complete() { return {}; }
  static Ending Cut(CutCause cause, base::Error err = {}) { return {Outcome::Cut, cause, std::move(err)}; }
  static Ending Failed(base::Error err) { return {Outcome::Failed, CutCause::None, std::move(err)}; }

  bool operator==(const Ending& o) const { return outcome == o.outcome && cause == o.cause; }
};

// "complete", "cut", "failed"; and "own limit", "peer limit", "cancel"
// for the causes ("" for none): the words of logs.
std::string_view OutcomeName(Outcome o);
std::string_view CutCauseName(CutCause c);

}  // namespace metrics
