/*
 * Maps outcomes and cut causes to the fixed words used in logs; a value outside the enumerators
 * falls through its switch to an empty string.
 */
#include "metrics/outcome.h"

namespace metrics {

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::Complete: return "complete";
    case Outcome::Cut: return "cut";
    case Outcome::Failed: return "failed";
  }
  return "";
}

std::string_view CutCauseName(CutCause c) {
  switch (c) {
    case CutCause::None: return "";
    case CutCause::OwnLimit: return "own limit";
    case CutCause::PeerLimit: return "peer limit";
    case CutCause::Cancel: return "cancel";
  }
  return "";
}

}  // namespace metrics
