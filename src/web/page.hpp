// The page that draws a run: served live on the metrics port, or written whole by --report. One
// HTML document carrying its style, the chart library and its script; the data it draws comes
// from GET /api/snapshots (live) or from a JSON block inside it (report). Nothing is loaded from
// anywhere else, and its Content-Security-Policy says so.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/snapshot_store.hpp"

namespace skerrow {

// `data_json` is the JSON the script starts from: {"live":true} for the live page (with
// "fleet":true for a many-targets run's), the recording for a report. `live` adds the page's own
// origin as the one place the script may fetch from.
std::string page_document(std::string_view data_json, bool live);
// The policy: scripts and styles only those inside the document (by hash), fetches only from the
// page's origin (live) or nowhere (report), no forms, plugins, images or base changes. The live
// responses add frame-ancestors 'none' (which a <meta> policy cannot carry).
std::string page_policy(bool live);

// JSON made safe inside an HTML script block: "<", ">" and "&" as \u escapes (they occur only
// inside JSON strings, where the escape means the same character).
std::string json_for_html(std::string_view json);

// GET / (the page) and GET /api/snapshots[?after=N] of a run's metrics endpoint. `sessions_json`
// gives the JSON value the page shows as its per-session table ("[]" for none).
// The answer (a whole HTTP response) to a request target it serves, nothing for any other.
using PageRoutes = std::function<std::optional<std::string>(std::string_view target)>;
PageRoutes live_pages(std::shared_ptr<const SnapshotStore> store, std::function<std::string()> sessions_json);

class FleetStore;
// The many-targets run's pages: GET / (the page, as a fleet view), GET /api/fleet and
// GET /api/target?name=N (FleetStore::fleet_json and target_json; 404 for an unknown name).
PageRoutes fleet_pages(std::shared_ptr<const FleetStore> store);

}  // namespace skerrow
