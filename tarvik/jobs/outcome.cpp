#include "tarvik/jobs/outcome.h"

#include <system_error>

#include "h2/errors.h"
#include "h3/errors.h"
#include "http/client/roundtrip.h"
#include "quic/errors.h"
#include "tarvik/l4/conn.h"

namespace tarvik {

namespace {

bool peerCut(const base::Error& err) {
  // A layer-4 server that closed before the size asked for: its time limit.
  if (base::IsError(err, ErrServerEnded)) return true;
  // HTTP/1.1: a body shorter than declared.
  if (base::IsError(err, http::ErrUnexpectedEOF)) return true;
  // TCP and TLS: a reset, or, while we were still sending, a closed pipe
  // (which of the two a sender sees depends on timing).
  if (auto code = err.Code(); code == std::errc::connection_reset || code == std::errc::broken_pipe ||
                              code == std::errc::connection_aborted) {
    return true;
  }
  // HTTP/2: the server resets the stream at its time limit.
  if (auto* se = base::AsError<h2::StreamError>(err);
      se && se->fromPeer && (se->code == h2::kInternalError || se->code == h2::kStreamClosed)) {
    return true;
  }
  // HTTP/3 and QUIC streams: the peer reset the stream or asked us to stop.
  if (auto* se = base::AsError<quic::StreamError>(err);
      se && (se->kind == quic::StreamError::ResetByPeer || se->kind == quic::StreamError::StoppedByPeer)) {
    return true;
  }
  if (auto* he = base::AsError<h3::Error>(err); he && he->code == h3::kRequestCancelled) return true;
  if (auto* ce = base::AsError<quic::ConnectionError>(err); ce && ce->remote) return true;
  return false;
}

}  // namespace

EndCause CauseOf(const base::Error& err) {
  if (!err) return EndCause::None;
  if (err == base::ErrEOF) return EndCause::EndOfStream;
  // Before the deadline: a server's cut carries the deadline as its cause.
  if (peerCut(err)) return EndCause::PeerCut;
  if (base::IsError(err, base::ErrCanceled)) return EndCause::Cancel;
  if (base::IsError(err, base::ErrDeadlineExceeded) || base::IsError(err, quic::ErrIdleTimeout)) {
    return EndCause::Deadline;
  }
  return EndCause::Other;
}

std::string_view EndCauseName(EndCause cause) {
  switch (cause) {
    case EndCause::None: return "none";
    case EndCause::EndOfStream: return "EOF";
    case EndCause::Deadline: return "timeout";
    case EndCause::PeerCut: return "reset";
    case EndCause::Cancel: return "canceled";
    case EndCause::Other: break;
  }
  return "error";
}

metrics::Ending Classify(const base::Error& err, const TransferFacts& facts) {
  using metrics::CutCause;
  using metrics::Ending;
  switch (CauseOf(err)) {
    case EndCause::None:
    case EndCause::EndOfStream:
      return Ending::Complete();
    case EndCause::Cancel:
      return Ending::Cut(CutCause::Cancel, err);
    case EndCause::Deadline:
      if (facts.answered) return Ending::Cut(CutCause::OwnLimit, err);
      if (facts.limit > base::Duration::zero()) {
        return Ending::Failed(base::Errorf("no response within %s", base::FormatDuration(facts.limit).c_str()));
      }
      return Ending::Failed(err);
    case EndCause::PeerCut:
      if (facts.answered) return Ending::Cut(CutCause::PeerLimit, err);
      return Ending::Failed(err);
    case EndCause::Other:
      break;
  }
  return Ending::Failed(err);
}

}  // namespace tarvik
