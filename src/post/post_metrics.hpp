// What the POST path reports to the metrics endpoint, without the actor's runtime headers.
#pragma once

#include <cstdint>
#include <optional>

namespace skerrow {

// JSON texts the POST actor gave up on in this process: rejected by the collector (4xx), or left
// undelivered when the run stopped waiting for the actor. Nothing until a POST actor has started,
// so that a run without a collector shows no such series.
std::optional<std::uint64_t> post_texts_undelivered();

}  // namespace skerrow
