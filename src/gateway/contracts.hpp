#pragma once
// Response contracts: the least that callers rely on in each operation's data. Data that passes goes on
// unchanged with any further keys; the check never changes or copies it.
#include <string_view>

#include "common/json.hpp"
#include "common/result.hpp"

namespace gateway {

using RowCheck = bool (*)(const common::Json&);

// Success, or "contract_error" / "Unexpected Zeptu response fields" with status null.
common::Result<void> validate_data(std::string_view operation, const common::Json& data);

// A page: `pageNo`, `pageSize`, `total` counts, `records` an array whose every row passes `row`.
bool paged(const common::Json& data, RowCheck row);
bool api_key(const common::Json& row);
bool model_usage(const common::Json& row);
bool ticket_item(const common::Json& item);
bool consumption_record(const common::Json& row);
bool profile(const common::Json& object);
bool ticket_status(const common::Json& value);
// Whether the key is present and holds an amount (a JSON number or a finite decimal text).
bool amount(const common::Json& object, std::string_view key);

}  // namespace gateway
