#pragma once
// The state databases of a history plan: for each thread table, the rows of the candidate sessions whose
// provider is another, non-blank name.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "local/storage/plan.hpp"

namespace history {

namespace fs = std::filesystem;

// The thread tables, in the order they are planned.
inline constexpr const char* kThreadTables[] = {"threads", "local_thread_catalog"};

struct RowCount {
  std::vector<std::string> tables;  // tables with at least one matching row, in kThreadTables order
  std::uint64_t rows = 0;           // sum over those tables
};

// Opens the database read-only and counts, per thread table, the rows whose id is one of ids and whose
// provider would change. Errors: "invalid_database: ...", "db_busy: ...", "unsupported_schema: ...".
common::Result<RowCount> count_provider_rows(const fs::path& database, const std::vector<std::string>& ids);

// The database's edit (none when no row changes), with its fingerprint taken before and checked after
// the queries ("plan_stale: Database changed during scan").
common::Result<std::optional<storage::DbEdit>> database_plan(const fs::path& database,
                                                             const std::vector<std::string>& ids);

}  // namespace history
