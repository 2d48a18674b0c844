// The commands of key search (streamed batches through the onBatch channel) and prefix size
// summaries (aws/search.hpp walks the keys); both can be cancelled under an id the page chose.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "aws/search.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace ostrel::commands {

using core::AppError;

class CommandTable;

Json search_batch_json(const aws::SearchBatch& batch);
// Writes `error`: the error record {code, message, detail (when present), retryable}, or null.
void write_error_field(Json& object, const std::optional<AppError>& error);
Json prefix_summaries_json(const std::vector<aws::PrefixSummary>& summaries);

void register_search_commands(CommandTable& table);

}  // namespace ostrel::commands
