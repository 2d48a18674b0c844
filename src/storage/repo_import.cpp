/*
 * Replays a decided import through the row functions of the other repositories, inside one
 * transaction. Groups and profiles go in before favorites because a favorite's row needs its
 * profile to exist.
 */
#include "storage/repo_import.hpp"

#include "storage/db.hpp"
#include "storage/repo_favorites.hpp"
#include "storage/repo_profiles.hpp"

namespace ostrel::storage {

using core::Status;

Status apply_import_transaction(ImportPlan& plan) {
  Connection& conn = plan.conn;
  // Rolled back on every return before commit() succeeds.
  auto tx = TRY(Transaction::begin(conn));

  for (const auto& g : plan.groups)
    if (plan.group_ids_to_store.contains(g.id)) TRY_VOID(upsert_group(conn, g));

  for (const auto& w : plan.profile_writes) {
    if (w.update) TRY_VOID(update_profile_row(conn, w.profile));
    else TRY_VOID(insert_profile_row(conn, w.profile));
  }

  if (plan.import_favorites && !plan.favorites.empty() && !plan.id_map.empty()) {
    for (const auto& f : plan.favorites) {
      auto it = plan.id_map.find(f.profile_id);
      // The file's id must be mapped to the stored one; an unmapped favorite is skipped and not
      // counted.
      if (it == plan.id_map.end()) continue;
      Location loc{it->second, f.bucket, f.prefix};
      TRY_VOID(upsert_favorite(conn, loc, f.label));
      ++plan.favorites_imported;
    }
  }

  if (plan.import_preferences && plan.preferences) {
    AppSettings s = TRY(load_settings(conn));
    const auto& p = *plan.preferences;
    if (p.theme) s.theme = *p.theme;
    if (p.transfers) s.transfers = *p.transfers;
    if (p.ui) s.ui = *p.ui;
    // Imported values can be out of range: a part size of 1 becomes 5 here before it is saved.
    normalise_settings(s);
    TRY_VOID(save_settings(conn, s));
    plan.preferences_imported = true;
  }

  return tx.commit();
}

}  // namespace ostrel::storage
