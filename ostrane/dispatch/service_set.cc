/*
 * Builds the method table by letting present services register their rows.
 */
#include "ostrane/dispatch/service_set.h"

#include "ostrane/ping_service.h"

namespace ostrane::dispatch {

MethodTable build_method_table(const ServiceSet& services) {
  MethodTable table;
  // An unset ping adds no rows.
  if (services.ping) PingServiceImpl::register_rows(services.ping, table);
  return table;
}

}  // namespace ostrane::dispatch
