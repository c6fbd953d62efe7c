/*
 * Maps a pairing failure class to the fixed text that the pair-join reply carries; a value outside
 * the enumerators leaves the switch and also reads "other".
 */
#include "broker/net_api.h"

namespace vyr::broker {

std::string_view pair_join_class_text(PairJoinClass cls) {
  switch (cls) {
    case PairJoinClass::NoSeedHolder:
      return "no-seed-holder";
    case PairJoinClass::WrongCode:
      return "wrong-code";
    case PairJoinClass::Busy:
      return "rate-limited";
    case PairJoinClass::UnknownSubnet:
      return "unknown-subnet";
    case PairJoinClass::ClockSkew:
      return "clock-skew";
    case PairJoinClass::Other:
      return "other";
  }
  return "other";
}

}  // namespace vyr::broker
