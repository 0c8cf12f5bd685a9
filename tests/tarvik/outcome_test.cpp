// How a transfer ended, decided once for every protocol from the type of
// its error and the facts of the transfer.
#include "tarvik/jobs/outcome.h"

#include <gtest/gtest.h>

#include <system_error>

#include "h2/errors.h"
#include "h3/errors.h"
#include "http/client/dialer.h"
#include "http/client/roundtrip.h"
#include "quic/errors.h"
#include "tarvik/l4/conn.h"

namespace {

using metrics::CutCause;
using metrics::Outcome;

TEST(Outcome, EveryProtocolsErrorsSortedByType) {
  // System errors are built from their codes, so the sorting depends on the code and not on any
  // message text.
  auto reset = base::FromCode(std::make_error_code(std::errc::connection_reset));
  auto pipe = base::FromCode(std::make_error_code(std::errc::broken_pipe));
  // Puts an error inside another the way a failed request reports it. Rows that use it require
  // CauseOf to look through the wrapping; the others pass the bare error.
  auto wrapped = [](base::Error e) { return base::Wrapf(e, "Get \"http://x/\": %w"); };
  // Who ended the stream matters as much as the code. INTERNAL_ERROR with the remote flag set is a
  // cut by the peer, while the same code raised on this side is Other. REFUSED_STREAM is Other
  // even from the peer. A refused connection is likewise kept apart from a reset one.
  struct Case {
    const char* name;
    base::Error err;
    tarvik::EndCause cause;
  } cases[] = {
      {"none", {}, tarvik::EndCause::None},
      {"EOF", base::ErrEOF, tarvik::EndCause::EndOfStream},
      {"deadline", wrapped(base::ErrDeadlineExceeded), tarvik::EndCause::Deadline},
      {"i/o timeout", http::ErrIOTimeout, tarvik::EndCause::Deadline},
      {"QUIC idle timeout", quic::ErrIdleTimeout, tarvik::EndCause::Deadline},
      {"canceled", wrapped(base::ErrCanceled), tarvik::EndCause::Cancel},
      {"short HTTP/1.1 body", http::ErrUnexpectedEOF, tarvik::EndCause::PeerCut},
      {"TCP reset", wrapped(reset), tarvik::EndCause::PeerCut},
      {"closed pipe", pipe, tarvik::EndCause::PeerCut},
      {"HTTP/2 INTERNAL_ERROR from the peer", wrapped(h2::NewStreamError(1, h2::kInternalError, true)),
       tarvik::EndCause::PeerCut},
      {"HTTP/2 STREAM_CLOSED from the peer", h2::NewStreamError(1, h2::kStreamClosed, true),
       tarvik::EndCause::PeerCut},
      {"HTTP/2 INTERNAL_ERROR of our own", h2::NewStreamError(1, h2::kInternalError, false),
       tarvik::EndCause::Other},
      {"HTTP/2 REFUSED_STREAM", h2::NewStreamError(1, 0x7, true), tarvik::EndCause::Other},
      {"HTTP/3 request cancelled", quic::NewStreamError(0, quic::StreamError::ResetByPeer, h3::kRequestCancelled),
       tarvik::EndCause::PeerCut},
      {"HTTP/3 connection closed by the peer", h3::NewError(h3::kRequestCancelled, true, ""),
       tarvik::EndCause::PeerCut},
      {"QUIC close by the peer", quic::NewConnectionError(true, 0, true, ""), tarvik::EndCause::PeerCut},
      {"QUIC close of our own", quic::NewConnectionError(false, 0x1, false, ""), tarvik::EndCause::Other},
      {"layer-4 server ended early", tarvik::ErrServerEnded, tarvik::EndCause::PeerCut},
      {"layer-4 server sent nothing", tarvik::ErrNothingReceived, tarvik::EndCause::Other},
      {"refused", base::FromCode(std::make_error_code(std::errc::connection_refused)), tarvik::EndCause::Other},
      {"status", base::NewError("http status code: 404 Not Found"), tarvik::EndCause::Other},
  };
  // EXPECT goes on after a wrong row, and the name tells which one it was.
  for (const auto& c : cases) EXPECT_EQ(tarvik::CauseOf(c.err), c.cause) << c.name;
}

// The same error can give different outcomes. A deadline after an answer is a cut by the own
// limit; before an answer it is a failure. A cancel is a cut in either case, and an error of no
// known kind is a failure even after an answer.
TEST(Outcome, AnAnswerMakesALimitACutAndNoAnswerAFailure) {
  auto reset = base::FromCode(std::make_error_code(std::errc::connection_reset));
  auto three = std::chrono::seconds(3);
  struct Case {
    const char* name;
    base::Error err;
    // In the rows, the first value says whether an answer had come and the second is the time
    // limit. With a limit of 3s the failure text becomes "no response within 3s"; with a zero
    // limit the deadline's own text stays.
    tarvik::TransferFacts facts;
    Outcome outcome;
    // Other than None only when the outcome is Cut.
    CutCause cause;
    std::string failure;  // the failure's text, when it is a new one
  } cases[] = {
      {"complete", {}, {}, Outcome::Complete, CutCause::None, ""},
      {"end of stream", base::ErrEOF, {}, Outcome::Complete, CutCause::None, ""},
      {"limit after the answer", base::ErrDeadlineExceeded, {true, three}, Outcome::Cut, CutCause::OwnLimit, ""},
      {"limit before the answer", base::ErrDeadlineExceeded, {false, three}, Outcome::Failed, CutCause::None,
       "no response within 3s"},
      {"limit before connecting", base::ErrDeadlineExceeded, {false, {}}, Outcome::Failed, CutCause::None,
       "context deadline exceeded"},
      {"peer's cut after the answer", reset, {true, three}, Outcome::Cut, CutCause::PeerLimit, ""},
      {"reset before the answer", reset, {false, three}, Outcome::Failed, CutCause::None, ""},
      {"stop", base::ErrCanceled, {false, three}, Outcome::Cut, CutCause::Cancel, ""},
      {"error", base::NewError("boom"), {true, three}, Outcome::Failed, CutCause::None, "boom"},
  };
  for (const auto& c : cases) {
    auto e = tarvik::Classify(c.err, c.facts);
    EXPECT_EQ(e.outcome, c.outcome) << c.name;
    EXPECT_EQ(e.cause, c.cause) << c.name;
    // The && binds first: an error is kept for every failure, and otherwise when the input was an
    // error other than EOF. A reset after the answer is a Cut and keeps its error, while EOF
    // counts as Complete and is dropped.
    EXPECT_EQ(static_cast<bool>(e.err), c.outcome == Outcome::Failed || c.err && c.err != base::ErrEOF) << c.name;
    // An empty text means that the row makes no claim about the message, not that the message must
    // be empty.
    if (!c.failure.empty()) EXPECT_EQ(e.err.Message(), c.failure) << c.name;
  }
}

}  // namespace
