/*
 * Owns the method rows in registration order and indexes them by path for lookup.
 */
#include "ostrane/dispatch/method_table.h"

#include <cassert>

namespace ostrane::dispatch {

const MethodRow* MethodTable::find(std::string_view path) const {
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second;
}

void MethodTable::set_reply_reservation(std::string_view path, size_t bytes) {
  // Scans rows_ because by_path_ gives only const rows.
  for (const std::unique_ptr<MethodRow>& row : rows_) {
    if (row->path == path) {
      row->reply_reserved_bytes = bytes;
      return;
    }
  }
  assert(false && "a reservation for a method not registered");
}

void MethodTable::add_row(std::unique_ptr<MethodRow> row) {
  // The key views the heap-held row's own path, so it stays valid when rows_ reallocates.
  [[maybe_unused]] bool added = by_path_.emplace(row->path, row.get()).second;
  assert(added && "a method path is registered twice");
  rows_.push_back(std::move(row));
}

}  // namespace ostrane::dispatch
