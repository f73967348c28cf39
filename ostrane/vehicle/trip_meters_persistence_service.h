// navigation.TripMetersPersistenceService: a client stores and fetches the
// car's trip meters (four fixed meters, a list of further meters and the
// time of the last sample), kept in "trip_meters.json" in the state
// directory (trip_meters_store.h).
//
// Every call looks the state directory up anew and runs the file work on
// the blocking pool. Get puts the default names back for a fixed meter whose
// stored name is blank; Set stores what it is sent, blank names blank. The
// time of the last sample travels as Unix milliseconds and is stored as
// "YYYY-MM-DDTHH:MM:SS.mmmZ"; a time the file cannot write (a year past
// 9999) is stored empty and reads back as 0.
//
// Thread safety: the service has no state; any number of calls at once.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>
#include <grpcpp/support/status.h>

#include "common/error.h"
#include "proto/navigation.pb.h"

namespace ostrane {

namespace dispatch {
class MethodTable;
}

class TripMetersPersistenceServiceImpl final {
 public:
  // The stored state, or the defaults with `success` false when there is no
  // usable file; the state and its four fixed meters are always present.
  asio::awaitable<common::Result<::navigation::GetTripMetersStateResponse, grpc::Status>> get_trip_meters_state(
      ::navigation::GetTripMetersStateRequest request) const;

  // Replaces the stored state; "missing state" (status OK, nothing written)
  // without a state. A failed save is INTERNAL with the save's outermost
  // message, and the file keeps its previous content.
  asio::awaitable<common::Result<::navigation::SetTripMetersStateResponse, grpc::Status>> set_trip_meters_state(
      ::navigation::SetTripMetersStateRequest request) const;

  // At start, before any call: the stored file put right (see
  // prepare_trip_meters_file).
  static void prepare_state_file();

  // Adds the rows of navigation.TripMetersPersistenceService to `table`.
  static void register_rows(std::shared_ptr<const TripMetersPersistenceServiceImpl> service,
                            dispatch::MethodTable& table);
};

}  // namespace ostrane
