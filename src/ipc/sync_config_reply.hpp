// The answer to a `SyncConfig` query, written from the configuration stores themselves.
#pragma once

#include <string>

namespace lumavane::ipc {

// Appends the JSON text of a `SyncConfig` message carrying the stored pair: byte for byte what
// write_data gives for Data(msg::SyncConfig{SyncConfigPair{Config::get(), Config2::get()}}),
// but written from each record under its store's read lock (CONFIG_STORE's, released, then
// CONFIG2_STORE's, as the two copies took them), so that neither record is copied.
void write_stored_sync_config(std::string& out);

}  // namespace lumavane::ipc
