// The program's two QUIC engines. Both are this one QUIC layer; they differ
// in their configuration and in how their streams stand in for connections
// in the layer-4 code:
//
//   quic  (First):  CUBIC, ALPN "tarvik-quic"; one stream per connection.
//   quic2 (Second): BBRv2, ALPN "tarvik-quic2" for layer-4 streams and "h3"
//                   when it carries HTTP/3; many streams per connection.
//
// BBRv2 moves 15-25 % more than CUBIC over loopback with ngtcp2 0.12
// (bench/quic_stream.sh); CUBIC is what most QUIC stacks run by default,
// so the two engines also show what the congestion controller is worth.
#pragma once

#include <string_view>

#include "quic/config.h"

namespace quic {

enum class Engine { First, Second };

inline constexpr std::string_view kFirstEngineALPN = "tarvik-quic";
inline constexpr std::string_view kSecondEngineALPN = "tarvik-quic2";
inline constexpr std::string_view kHTTP3ALPN = "h3";

// The engine's defaults: its congestion controller and, for layer-4 use,
// its ALPN identifier (HTTP/3 replaces the list with "h3").
inline Config EngineConfig(Engine e) {
  Config c;
  if (e == Engine::First) {
    c.CC = CongestionControl::Cubic;
    c.ALPN = {std::string(kFirstEngineALPN)};
  } else {
    c.CC = CongestionControl::BBR2;
    c.ALPN = {std::string(kSecondEngineALPN)};
  }
  return c;
}

}  // namespace quic
