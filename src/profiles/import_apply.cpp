/*
 * Carries out an import in three stages. Under the database lock it loads the stored profiles and
 * groups and turns the decisions into a plan in memory; with the lock released it writes the
 * planned keys, remembering what each entry held; then it takes the lock again for the
 * transaction. Planning changes nothing stored, so its errors need no undoing, while a failure in
 * a later stage puts the remembered keys back. The summary is filled along the way and reaches the
 * caller only on success.
 */
#include "profiles/import_apply.hpp"

#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/unicode.hpp"
#include "platform/base/ascii.hpp"
#include "profiles/create.hpp"
#include "profiles/validation.hpp"
#include "storage/db.hpp"
#include "storage/repo_import.hpp"
#include "storage/repo_profiles.hpp"

namespace ostrel::profiles {

using storage::apply_import_transaction;
using storage::Database;
using storage::DbLock;
using storage::ImportPlan;
using storage::ImportProfileWrite;
using storage::load_groups;
using storage::load_profiles;

using model::Group;
using model::Profile;
using model::SecretMaterial;
using model::takes_stored_keys;

using core::ErrorCode;
using core::fail;
using core::new_app_error;
using core::trim_unicode_whitespace;

using credentials::CredentialStore;
using credentials::put_back_keys;

namespace {

// One credential entry as it was read just before the import wrote to it; `previous` has no value
// when the read gave no keys.
struct SavedKeys {
  Uuid profile_id;
  std::optional<SecretMaterial> previous;
};

// Newest first, so that a profile written twice ends with what it held before the first write.
void undo_credential_writes(CredentialStore& store, const std::vector<SavedKeys>& saved) {
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) put_back_keys(store, it->profile_id.to_string(), it->previous);
}

// The file's groups matched to stored ones by name; the unmatched become new groups (a new id when
// theirs is taken).
struct GroupMapping {
  std::unordered_map<Uuid, Uuid> ids;  // file group id -> stored group id
  std::vector<Group> new_groups;
};

GroupMapping map_groups(const PortableDocument& doc, const std::vector<Group>& stored_groups) {
  GroupMapping out;
  for (const auto& g : doc.groups) {
    // Only the file's name is trimmed, and a new group is stored under the trimmed form. "  Work "
    // therefore matches a stored "work".
    std::string name(trim_unicode_whitespace(g.name));
    const Group* match = nullptr;
    for (const auto& s : stored_groups)
      if (ascii_iequals(s.name, name)) {
        match = &s;
        break;
      }
    if (match) {
      out.ids[g.id] = match->id;
      continue;
    }
    // A clash of ids here is with a group of another name, since one of the same name has matched
    // above. Keeping the id would make two different groups share it.
    Uuid id = g.id;
    for (const auto& s : stored_groups)
      if (s.id == id) {
        id = Uuid::new_v4();
        break;
      }
    out.ids[g.id] = id;
    out.new_groups.push_back(Group{id, name, g.sort_order, false});
  }
  return out;
}

// What the decisions make of the file's profiles: the rows to write, the keys to store and the
// file's profile ids mapped to the stored ones.
struct ProfilePlan {
  std::vector<ImportProfileWrite> writes;
  std::vector<std::pair<Uuid, SecretMaterial>> key_writes;
  std::unordered_map<Uuid, Uuid> id_map;
};

Result<ProfilePlan> plan_profiles(const PortableDocument& doc, const std::vector<ImportDecision>& decisions,
                                  const std::vector<Profile>& stored_list,
                                  const std::unordered_map<Uuid, Uuid>& group_map, ImportSummary& out) {
  std::unordered_map<Uuid, const ImportDecision*> decision_map;
  // The map points into `decisions`; a later decision for the same profile replaces an earlier
  // one.
  for (const auto& d : decisions) decision_map[d.incoming_id] = &d;
  std::unordered_map<Uuid, SecretMaterial> key_map;
  for (const auto& c : doc.credentials) key_map.insert_or_assign(c.profile_id, portable_credential_keys(c));
  std::unordered_map<Uuid, const Profile*> stored;
  std::unordered_set<Uuid> taken;
  for (const auto& p : stored_list) {
    stored[p.id] = &p;
    taken.insert(p.id);
  }
  std::int64_t next_sort = next_sort_order(stored_list);
  const SysTime now = now_utc();

  ProfilePlan plan;
  for (const auto& p : doc.profiles) {
    auto dit = decision_map.find(p.id);
    const ImportDecision* d = dit == decision_map.end() ? nullptr : dit->second;
    // Runs before the decision is acted on, so an invalid profile stops the whole import even when
    // it would have been skipped.
    ProfileInput input = TRY(validate_profile_input(portable_profile_to_input(p)));
    std::optional<Uuid> group;
    // A group id that the map does not know leaves the profile without a group.
    if (p.group_id)
      if (auto g = group_map.find(*p.group_id); g != group_map.end()) group = g->second;
    const SecretMaterial* keys = nullptr;
    // Keys the file holds for a kind that takes no stored keys are passed over, so they reach
    // neither the hint nor the key writes.
    if (takes_stored_keys(p.auth))
      if (auto k = key_map.find(p.id); k != key_map.end()) keys = &k->second;
    ImportAction action = d ? d->action : ImportAction::Skip;
    switch (action) {
      case ImportAction::Skip: ++out.skipped; break;
      case ImportAction::Import:
      case ImportAction::Rename: {
        if (action == ImportAction::Rename) {
          input.name = std::string(trim_unicode_whitespace(d->new_name));
          // The input was validated with the file's name, so the new name needs a check of its
          // own, made on the trimmed text that is stored.
          TRY_VOID(validate_profile_name(input.name));
        }
        input.group_id = group;
        Profile np = new_profile(std::move(input), now);
        // The random id from new_profile stays as the fallback when the file's id is in use.
        // Adding the final id to `taken` keeps later new profiles of this import from using it
        // too.
        if (!taken.contains(p.id)) np.id = p.id;
        taken.insert(np.id);
        np.sort_order = next_sort;
        // Moves on only for new rows: with 4 as the largest stored order they get 5, 6 and so on
        // in file order, while replaced and merged profiles keep their place.
        next_sort = next_sort_order(next_sort);
        np.created_at = p.created_at.value_or(now);
        if (keys) {
          np.credential_hint = credential_hint_for(*keys);
          plan.key_writes.emplace_back(np.id, keys->clone());
        }
        // Recorded for each profile written, since the transaction also gets the file's favorites,
        // which name profiles by the file's ids.
        plan.id_map[p.id] = np.id;
        out.touched.push_back(np.id);
        ++out.imported;
        plan.writes.push_back(ImportProfileWrite{false, std::move(np)});
        break;
      }
      case ImportAction::Replace: {
        auto t = stored.find(d->target_id);
        if (t == stored.end())
          return fail(new_app_error(ErrorCode::NotFound, "The profile to replace no longer exists."));
        // Works on a copy of the stored row, so the fields that the input does not cover carry
        // over and the loaded list stays as it was read.
        Profile np = *t->second;
        apply_profile_input(np, input, now);
        // Overwrites any group the input carried with the mapped one. Without a mapped group the
        // target loses the group it had.
        np.group_id = group;
        if (keys) {
          np.credential_hint = credential_hint_for(*keys);
          plan.key_writes.emplace_back(np.id, keys->clone());
        } else if (!takes_stored_keys(np.auth)) {
          // A hint would describe keys that the new kind does not use. When the new kind does take
          // stored keys but the file brings none, the target keeps its hint and no key write is
          // planned.
          np.credential_hint.reset();
        }
        plan.id_map[p.id] = np.id;
        out.touched.push_back(np.id);
        ++out.replaced;
        plan.writes.push_back(ImportProfileWrite{true, std::move(np)});
        break;
      }
      case ImportAction::Merge: {
        auto t = stored.find(d->target_id);
        if (t == stored.end())
          return fail(new_app_error(ErrorCode::NotFound, "The profile to merge into no longer exists."));
        Profile np = *t->second;
        // Each line fills a gap only: a target with a region but no endpoint keeps its region and
        // gains the incoming endpoint. The target's name, sign-in settings, options and keys are
        // left alone, even when the file has keys for the profile.
        if (!np.region) np.region = input.region;
        if (!np.endpoint) np.endpoint = input.endpoint;
        if (!np.default_bucket) np.default_bucket = input.default_bucket;
        if (!np.default_prefix) np.default_prefix = input.default_prefix;
        if (!np.color) np.color = input.color;
        if (!np.group_id) np.group_id = group;
        np.updated_at = now;
        plan.id_map[p.id] = np.id;
        out.touched.push_back(np.id);
        ++out.merged;
        plan.writes.push_back(ImportProfileWrite{true, std::move(np)});
        break;
      }
    }
  }
  return plan;
}

// Writes the planned keys, each entry's previous value kept in `saved`. On a failure the
// entries written are put back and the failure answered.
Status store_keys(CredentialStore& store, const ProfilePlan& plan, std::vector<SavedKeys>& saved) {
  for (const auto& [id, keys] : plan.key_writes) {
    std::string account = id.to_string();
    // The old value has to be read before the write replaces it. It joins `saved` only after the
    // write succeeded, so an undo goes over completed writes.
    auto previous = store.read(account);
    if (!previous) {
      undo_credential_writes(store, saved);
      return fail(std::move(previous).error());
    }
    if (auto w = store.write(account, keys); !w) {
      undo_credential_writes(store, saved);
      return fail(std::move(w).error());
    }
    saved.push_back(SavedKeys{id, std::move(*previous)});
  }
  return {};
}

// The one transaction that stores the groups, rows, favorites and preferences.
Status commit_import(Database& db, const PortableDocument& doc, const GroupMapping& groups, const ProfilePlan& plan,
                     const ImportOptions& options, ImportSummary& out) {
  // Collected from the planned rows, so a group that only skipped profiles belong to is not among
  // them.
  std::set<Uuid> used_groups;
  for (const auto& w : plan.writes)
    if (w.profile.group_id) used_groups.insert(*w.profile.group_id);
  DbLock lock = db.lock();
  ImportPlan tx{lock.conn(),
                groups.new_groups,
                used_groups,
                plan.writes,
                options.import_favorites,
                options.import_preferences,
                doc.favorites,
                doc.preferences,
                plan.id_map,
                out.favorites_imported,
                out.preferences_imported};
  return apply_import_transaction(tx);
}

}  // namespace

// The keyring is written outside the database lock (its calls may wait on the user), between the
// planning and the transaction; a failed transaction puts the keys back after the lock is released.
Result<ImportSummary> apply_import_document(Database& db, CredentialStore& store, const PortableDocument& doc,
                                            const std::vector<ImportDecision>& decisions,
                                            const ImportOptions& options) {
  ImportSummary out;
  GroupMapping groups;
  ProfilePlan plan;
  {
    // The stored profiles go away with this block. The plan outlives them, which works because it
    // holds copied rows and cloned keys and no pointers into the list.
    DbLock lock = db.lock();
    const std::vector<Profile> stored = TRY(load_profiles(lock.conn()));
    groups = map_groups(doc, TRY(load_groups(lock.conn())));
    plan = TRY(plan_profiles(doc, decisions, stored, groups.ids, out));
  }
  std::vector<SavedKeys> saved;
  TRY_VOID(store_keys(store, plan, saved));
  // Reached only after all key writes succeeded, so the size of the plan is the number of entries
  // written.
  out.credentials_stored = plan.key_writes.size();
  if (auto tx = commit_import(db, doc, groups, plan, options, out); !tx) {
    undo_credential_writes(store, saved);
    return fail(std::move(tx).error());
  }
  return out;
}

}  // namespace ostrel::profiles
