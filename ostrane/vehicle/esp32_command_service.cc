/*
 * Turns each RPC of the bridge command service into one blocking exchange on the bridge executor,
 * with the coroutine suspended until it answers. Two results come back nested: a failed outer one
 * is handed on as the gRPC status, while a failed inner one puts the exchange's text into the
 * reply and leaves success false. Requests with a slot or an address are checked first, so a
 * refused one never reaches the executor. The table registered at the end ties each handler to its
 * method path.
 */
#include "ostrane/vehicle/esp32_command_service.h"

#include <chrono>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "common/clock.h"
#include "esp32can-client/tcp.h"
#include "ostrane/base/service_status.h"
#include "ostrane/dispatch/method_table.h"
#include "ostrane/dispatch/reply_limits.h"
#include "ostrane/vehicle/bridge_executor.h"
#include "ostrane/vehicle/esp32_commands.h"
#include "velmora-routing/charging.h"

namespace ostrane {
namespace {

using esp32can_client::Esp32CanTcpClient;
using ::navigation::CellDataResponse;
using ::navigation::CommandResponse;
using ::navigation::PreflightHttpsOtaResponse;

// The largest slot the bridge's one-byte argument carries.
constexpr uint32_t max_trip_slot = 255;

CommandResponse command_reply(bool success, std::string message) {
  CommandResponse reply;
  reply.set_success(success);
  reply.set_message(std::move(message));
  return reply;
}

// The reply of an acknowledged command: `success_text`, or the failure text.
CommandResponse acknowledged_reply(const common::Result<void, std::string>& done, std::string success_text) {
  // The failure text already carries the prefix run_bridge_command gave it, so it goes out
  // unchanged and success_text is dropped.
  if (!done.ok()) return command_reply(false, done.error());
  return command_reply(true, std::move(success_text));
}

// Runs one acknowledged command against the bridge on `bridge`.
// `command` refers to the caller's locals only.
template <class Command>
asio::awaitable<common::Result<common::Result<void, std::string>, grpc::Status>> acknowledged_command(
    BridgeExecutor& bridge, std::string_view command_prefix, Command command) {
  // The job below refers to this string, the prefix and the command inside this coroutine's frame,
  // so all three must stay alive until the job is over.
  const std::string address = esp32_tcp_addr();
  auto done = co_await bridge.run([&address, &command_prefix, &command](BridgeCall& call) {
    // With void as the result type, success carries no value. A failed connect reads "connect: "
    // plus the client's text, a failed trip reset "reset_trip: " plus the client's text.
    return run_bridge_command<void>(call, address, "connect: ", command_prefix, command);
  });
  co_return done;
}

}  // namespace

// Keeps bridge_ non-null in either case, which is why the handlers dereference it without a check.
Esp32CommandServiceImpl::Esp32CommandServiceImpl(std::shared_ptr<BridgeExecutor> bridge)
    : bridge_(bridge ? std::move(bridge) : std::make_shared<BridgeExecutor>()) {}

std::optional<std::string> validate_https_ota_url(std::string_view url) {
  if (velmora_routing::trim_white_space(url).empty()) return "URL is empty";
  if (!url.starts_with(esp32can_client::ota_url_prefix)) return "URL must start with https://";
  if (url.size() > esp32can_client::max_ota_url_bytes) {
    return fmt::format("URL exceeds {} UTF-8 bytes", esp32can_client::max_ota_url_bytes);
  }
  return std::nullopt;
}

asio::awaitable<common::Result<CommandResponse, grpc::Status>> Esp32CommandServiceImpl::reset_trip_meter(
    ::navigation::ResetTripMeterRequest request) const {
  if (request.slot() > max_trip_slot) co_return command_reply(false, "slot must be 0..255");
  // The cast keeps the low eight bits, so without the check above 256 would become slot 0 and 300
  // slot 44.
  const auto slot = static_cast<uint8_t>(request.slot());
  auto done = co_await acknowledged_command(*bridge_, "reset_trip: ",
                                            [&slot](Esp32CanTcpClient& c) { return c.reset_trip(slot); });
  // An outer failure means there is no exchange result to read, so done.value() may only be used
  // after this line.
  if (!done.ok()) co_return std::move(done).error();
  // fmt prints a uint8_t as a number, so slot 2 gives "trip meter slot 2 reset".
  co_return acknowledged_reply(done.value(), fmt::format("trip meter slot {} reset", slot));
}

asio::awaitable<common::Result<CommandResponse, grpc::Status>> Esp32CommandServiceImpl::reset_power_peaks(
    ::navigation::ResetPowerPeaksRequest) const {
  auto done = co_await acknowledged_command(*bridge_, "reset_power_peaks: ",
                                            [](Esp32CanTcpClient& c) { return c.reset_power_peaks(); });
  if (!done.ok()) co_return std::move(done).error();
  co_return acknowledged_reply(done.value(), "power peaks reset");
}

asio::awaitable<common::Result<CommandResponse, grpc::Status>> Esp32CommandServiceImpl::sync_time(
    ::navigation::SyncTimeRequest request) const {
  // An unset field also reads as 0. The time is fixed before the job is handed over, so any wait
  // for the executor or the connect is not added to it, and the reply names exactly the value that
  // was sent.
  const uint64_t unix_ms = request.unix_ms() == 0 ? static_cast<uint64_t>(common::unix_now_ms()) : request.unix_ms();
  auto done = co_await acknowledged_command(*bridge_, "set_time_ms: ",
                                            [&unix_ms](Esp32CanTcpClient& c) { return c.set_time_ms(unix_ms); });
  if (!done.ok()) co_return std::move(done).error();
  co_return acknowledged_reply(done.value(), fmt::format("time set to {} ms", unix_ms));
}

asio::awaitable<common::Result<CellDataResponse, grpc::Status>> Esp32CommandServiceImpl::query_cell_data(
    ::navigation::QueryCellDataRequest) const {
  const std::string address = esp32_tcp_addr();
  auto done = co_await bridge_->run([&address](BridgeCall& call) {
    // Fetches the bridge's whole state, though only the two per-cell lists are used from it.
    return run_bridge_command<esp32can_client::VehicleState>(call, address, "connect: ", "full_state: ",
                                                             [](Esp32CanTcpClient& c) { return c.full_state(); });
  });
  if (!done.ok()) co_return std::move(done).error();
  CellDataResponse reply;
  // The success flag is not touched here: it keeps its protobuf default of false, and the message
  // alone tells what failed.
  if (!done.value().ok()) {
    reply.set_message(done.value().error());
    co_return reply;
  }
  const esp32can_client::VehicleState& state = done.value().value();
  size_t with_capacity = 0;
  // The comparison adds 0 or 1, so a zero capacity counts as no data. Four readings with
  // capacities 0, 52, 0, 49 give "4 cells (2 with capacity data)".
  for (uint16_t capacity : state.cell_capacities) with_capacity += capacity != 0;
  reply.set_success(true);
  reply.set_message(fmt::format("{} cells ({} with capacity data)", state.cell_readings.size(), with_capacity));
  // Both lists keep the order of the bridge's state, and zero capacities are copied as well, so an
  // index in the reply is the same index in the state.
  for (uint16_t reading : state.cell_readings) reply.add_cell_values(reading);
  for (uint16_t capacity : state.cell_capacities) reply.add_cell_capacities(capacity);
  co_return reply;
}

asio::awaitable<common::Result<PreflightHttpsOtaResponse, grpc::Status>> Esp32CommandServiceImpl::preflight_https_ota(
    ::navigation::PreflightHttpsOtaRequest request) const {
  PreflightHttpsOtaResponse reply;
  if (std::optional<std::string> refused = validate_https_ota_url(request.url())) {
    reply.set_message(std::move(*refused));
    co_return reply;
  }
  const std::string address = esp32_tcp_addr();
  // Refers into the by-value request, which lives in this coroutine's frame. Taking the request by
  // reference would tie the job to the caller's object across the co_await.
  const std::string& url = request.url();
  // Can wait up to 135 s at every pause of the bridge.
  auto done = co_await bridge_->run([&address, &url](BridgeCall& call) {
    // Both prefixes are empty, so the client's error text reaches the reply bare, whether the
    // connect or the check failed.
    return run_bridge_command<esp32can_client::OtaUrlPreflightResult>(
        call, address, "", "", [&url](Esp32CanTcpClient& c) { return c.preflight_https_ota_url(url); });
  });
  if (!done.ok()) co_return std::move(done).error();
  if (!done.value().ok()) {
    reply.set_message(done.value().error());
    co_return reply;
  }
  const esp32can_client::OtaUrlPreflightResult& result = done.value().value();
  reply.set_success(true);
  reply.set_message("preflight ok");
  // These fields are passed on without being interpreted; success above depends only on the client
  // call having returned a result.
  reply.set_preflight_flag_1(result.flag_1);
  reply.set_preflight_code_1(result.code_1);
  reply.set_preflight_value(result.length);
  reply.set_preflight_flag_2(result.flag_2);
  reply.set_preflight_code_2(result.code_2);
  co_return reply;
}

asio::awaitable<common::Result<CommandResponse, grpc::Status>> Esp32CommandServiceImpl::start_https_ota(
    ::navigation::StartHttpsOtaRequest request) const {
  // Repeats the address check because this call stands alone: it neither runs the preflight nor
  // requires an earlier one.
  if (std::optional<std::string> refused = validate_https_ota_url(request.url())) {
    co_return command_reply(false, std::move(*refused));
  }
  const std::string address = esp32_tcp_addr();
  const std::string& url = request.url();
  auto done = co_await bridge_->run([&address, &url](BridgeCall& call) {
    return run_bridge_command<void>(call, address, "", "",
                                    [&url](Esp32CanTcpClient& c) { return c.start_https_ota(url); });
  });
  if (!done.ok()) co_return std::move(done).error();
  // The acknowledgement ends the exchange and nothing here waits for the update itself, hence
  // "queued" in the text.
  co_return acknowledged_reply(done.value(), "HTTPS OTA queued on ESP32");
}

// Each row's callback holds its own shared_ptr to the service. The handlers are member coroutines
// that use bridge_ through this, so the service has to outlive the calls made through the table.
void Esp32CommandServiceImpl::register_rows(std::shared_ptr<const Esp32CommandServiceImpl> service,
                                            dispatch::MethodTable& table) {
  using namespace ::navigation;
  table.add_unary<ResetTripMeterRequest, CommandResponse>(
      "/navigation.Esp32CommandService/ResetTripMeter",
      [service](ResetTripMeterRequest request) { return service->reset_trip_meter(std::move(request)); });
  table.add_unary<ResetPowerPeaksRequest, CommandResponse>(
      "/navigation.Esp32CommandService/ResetPowerPeaks",
      [service](ResetPowerPeaksRequest request) { return service->reset_power_peaks(std::move(request)); });
  table.add_unary<SyncTimeRequest, CommandResponse>(
      "/navigation.Esp32CommandService/SyncTime",
      [service](SyncTimeRequest request) { return service->sync_time(std::move(request)); });
  table.add_unary<QueryCellDataRequest, CellDataResponse>(
      "/navigation.Esp32CommandService/QueryCellData",
      [service](QueryCellDataRequest request) { return service->query_cell_data(std::move(request)); });
  table.add_unary<PreflightHttpsOtaRequest, PreflightHttpsOtaResponse>(
      "/navigation.Esp32CommandService/PreflightHttpsOta",
      [service](PreflightHttpsOtaRequest request) { return service->preflight_https_ota(std::move(request)); });
  table.add_unary<StartHttpsOtaRequest, CommandResponse>(
      "/navigation.Esp32CommandService/StartHttpsOta",
      [service](StartHttpsOtaRequest request) { return service->start_https_ota(std::move(request)); });
  // Answers of a few kilobytes, however long the bridge takes.
  for (const char* method : {"ResetTripMeter", "ResetPowerPeaks", "SyncTime", "QueryCellData", "PreflightHttpsOta",
                             "StartHttpsOta"}) {
    // The names must match the paths registered above; a new row needs its name in this list to
    // get the same reservation.
    table.set_reply_reservation(std::string("/navigation.Esp32CommandService/") + method,
                                dispatch::reply_reserved_small_bytes);
  }
}

}  // namespace ostrane
