/*
 * Builds the method table from the services that are set: with a null tile, only ping's rows are
 * registered.
 */
#include "ostrane/services.h"

#include "ostrane/ping_service.h"
#include "ostrane/tile_service.h"

namespace ostrane {

dispatch::MethodTable build_method_table(const ServiceSet& services) {
  dispatch::MethodTable table;
  if (services.ping) PingServiceImpl::register_rows(services.ping, table);
  if (services.tile) TileServiceImpl::register_rows(services.tile, table);
  return table;
}

}  // namespace ostrane
