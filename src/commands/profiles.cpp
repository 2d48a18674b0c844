/*
 * Runs the profile and group commands against three places that have to agree: the database rows,
 * the keyring entries and what the client registry has cached. Updating or deleting a profile
 * takes its profile lock, reads the row, changes the keyring without the database lock, and then
 * changes the row under that lock. Where the row survives a failed step, keys that were read
 * beforehand are put back. Reordering, the default profile and groups need just the database lock.
 * register_profile_commands binds the bodies to command names and turns their results into JSON
 * answers.
 */
#include "commands/profiles.hpp"

#include "aws/errors.hpp"
#include "aws/registry_hooks.hpp"
#include "commands/common_args.hpp"
#include "commands/dialogs.hpp"
#include "core/logging.hpp"
#include "core/unicode.hpp"
#include "platform/base/utf8.hpp"
#include "credentials/store.hpp"
#include "credentials/store_error.hpp"
#include "profiles/create.hpp"
#include "model/profile_ordering.hpp"
#include "profiles/validation.hpp"
#include "commands/profile_locks.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/repo_profiles.hpp"
#include "storage/settings.hpp"

namespace ostrel::commands {

using profiles::apply_profile_input;
using profiles::credential_hint_for;
using profiles::CredentialUpdate;
using profiles::GroupInput;
using profiles::insert_new_profile;
using profiles::new_profile;
using profiles::kMaxProfileNameChars;
using profiles::next_sort_order;
using profiles::profile_to_input;
using profiles::store_new_profile;
using profiles::ProfileInput;
using profiles::trim_secret_material;
using profiles::validate_profile_input;
using profiles::validate_profile_name;
using profiles::validate_static_credentials;

using storage::AppSettings;
using storage::Connection;
using storage::Database;
using storage::DbLock;
using storage::delete_profile_row;
using storage::insert_profile_row;
using storage::load_groups;
using storage::load_profile;
using storage::load_profiles;
using storage::load_settings;
using storage::remove_group;
using storage::save_settings;
using storage::update_profile_row;
using storage::upsert_group;

using model::AuthConfig;
using model::Group;
using model::Profile;
using model::secret_material_to_json;
using model::SecretMaterial;
using model::sort_profiles_by_ids;
using model::takes_stored_keys;
using model::wipe_secret_material;

using core::AppError;
using core::ErrorCode;
using core::fail;
using core::log_info;
using core::new_app_error;
using core::Result;
using core::Status;
using core::trim_unicode_whitespace;

using aws::cancelled_error;
using aws::client_registry_hooks;


using credentials::asks_to_reenter_keys;
using credentials::CredentialStore;


namespace {

// The refusal update_profile gives when the edited profile needs stored keys but would end up
// without a credential hint.
std::unexpected<AppError> missing_keys() {
  return fail(new_app_error(ErrorCode::InvalidInput,
                            "Enter an access key ID and secret access key for this connection."));
}

// The pointer is borrowed: the store stays owned by the state, and a successful result is
// non-null.
Result<CredentialStore*> store_of(AppState& state) {
  if (!state.credentials)
    return fail(credential_store_unavailable_error());
  return state.credentials.get();
}

// Called first by the command bodies, because they go on to dereference state.db without another
// check.
Status require_db(AppState& state) {
  if (!state.db) return fail(database_not_open_error());
  return {};
}

// What the keyring held before a command changed it.
struct PreviousKeys {
  // Kept apart from an empty `keys`: true with no keys means the entry was read and held nothing,
  // while false means its content is unknown and restore_keys leaves it alone.
  bool read = false;
  std::optional<SecretMaterial> keys;  // none: nothing stored
};

// Drops what the client registry keeps of a profile (the profile as read, its configuration and
// clients) when it goes out of scope, once a change of the row or of its keys was begun: on
// success and on every failure after that point, so a later step that fails never leaves the
// registry serving the profile as it was.
class DropCachedClients {
 public:
  explicit DropCachedClients(const Uuid& id) : id_(id) {}
  DropCachedClients(const DropCachedClients&) = delete;
  DropCachedClients& operator=(const DropCachedClients&) = delete;
  // An unarmed guard does nothing, so a command refused before its first change, for example by
  // key validation, leaves the cached clients in use.
  ~DropCachedClients() {
    if (armed_) client_registry_hooks()->invalidate_client(id_);
  }
  // May be called more than once in a command; update_profile arms for the keyring change and
  // again for the row.
  void arm() noexcept { armed_ = true; }

 private:
  Uuid id_;
  bool armed_ = false;
};

// Best effort: no result is reported, so the caller returns the error that led here.
void restore_keys(CredentialStore& store, const std::string& id, const PreviousKeys& prev) {
  if (prev.read) credentials::put_back_keys(store, id, prev.keys);
}

// Holds the database lock for the load alone, so the caller can go on to the keyring without it.
Result<Profile> read_profile(Database& db, const Uuid& id) {
  DbLock lock = db.lock();
  return load_profile(lock.conn(), id);
}

// The keys stored now. An entry that cannot be read does not block replacing or clearing it: the
// previous keys then count as not read, and a later failure restores nothing.
Result<PreviousKeys> read_previous_keys(CredentialStore& store, const std::string& sid) {
  PreviousKeys prev;
  auto read = store.read(sid);
  if (read) {
    prev.keys = std::move(*read);
    prev.read = true;
  } else if (!asks_to_reenter_keys(read.error())) {
    // Errors other than a request to re-enter the keys stop the command here, before anything has
    // been changed.
    return fail(std::move(read.error()));
  }
  return prev;
}

// Stores the replacement keys of a kind that takes stored keys and sets the profile's hint from
// them; the keys of any other kind are only wiped. A write that fails part way may have changed
// the entry: the previous keys go back.
Status replace_keys(CredentialStore& store, const std::string& sid, Profile& profile,
                    CredentialUpdate::Replace& replace, const PreviousKeys& prev, DropCachedClients& drop) {
  if (!takes_stored_keys(profile.auth)) {
    wipe_secret_material(replace.credentials);
    return {};
  }
  // The trimmed copy is what gets validated, stored and used for the hint; the untrimmed original
  // is wiped at once, so it is gone on the failure paths below too.
  SecretMaterial trimmed = trim_secret_material(replace.credentials);
  wipe_secret_material(replace.credentials);
  // Checked before arming and writing: refused keys leave both the stored entry and the cached
  // clients as they were. Temporary credentials are flagged because they are validated differently
  // from the other kind.
  TRY_VOID(validate_static_credentials(trimmed, std::holds_alternative<AuthConfig::Temporary>(profile.auth.kind)));
  // Armed before the write, since even a write that reports failure may have changed the entry.
  drop.arm();
  if (Status w = store.write(sid, trimmed); !w) {
    restore_keys(store, sid, prev);
    return fail(std::move(w.error()));
  }
  // Set once the write succeeded, so the hint does not describe keys that were not stored. It
  // reaches the database later, with the row.
  profile.credential_hint = credential_hint_for(trimmed);
  return {};
}

// Removes the stored keys and the hint. A removal that fails part way puts the previous keys back.
Status remove_keys(CredentialStore& store, const std::string& sid, Profile& profile, const PreviousKeys& prev,
                   DropCachedClients& drop) {
  // Armed first for the same reason as in replace_keys: a failed removal may still have had an
  // effect.
  drop.arm();
  if (Status r = store.remove(sid); !r) {
    restore_keys(store, sid, prev);
    return fail(std::move(r.error()));
  }
  // update_profile reads the missing hint afterwards as "no keys", which is how it notices that a
  // kind needing keys has lost them.
  profile.credential_hint.reset();
  return {};
}

// Writes the edit onto the row as it is now (another command may have moved it meanwhile);
// `profile` becomes the row as written.
Status save_edited_row(Database& db, const Uuid& id, Profile& profile) {
  // Load and write share one lock hold, so a reorder cannot slip in between and have its new
  // position overwritten by an older one.
  DbLock lock = db.lock();
  Profile current = TRY(load_profile(lock.conn(), id));
  // Uses the time already set on `profile` by update_profile, so the edit keeps a single
  // timestamp.
  apply_profile_input(current, ProfileInput(profile), profile.updated_at);
  // Carried over separately, because the hint comes from the keyring step and not from the user's
  // input.
  current.credential_hint = profile.credential_hint;
  TRY_VOID(update_profile_row(lock.conn(), current));
  profile = std::move(current);
  return {};
}

// Clears the settings that name the profile, on the connection of a held lock.
Status forget_profile_in_settings(Connection& conn, const Uuid& id) {
  // The caller keeps its lock across the load and the save, so no other settings change falls
  // between them.
  AppSettings settings = TRY(load_settings(conn));
  bool changed = false;
  if (settings.default_profile_id && *settings.default_profile_id == id) {
    settings.default_profile_id.reset();
    changed = true;
  }
  if (settings.last_location && settings.last_location->profile_id == id) {
    settings.last_location.reset();
    changed = true;
  }
  // When neither setting names the profile, the settings are not written at all.
  if (changed) TRY_VOID(save_settings(conn, settings));
  return {};
}

}  // namespace

std::string duplicate_name(std::string_view name) {
  std::string full = std::string(name) + " copy";
  // The cut falls on a character boundary and takes the suffix first: a name of 118 characters
  // makes 123 with " copy" and is cut to 120, leaving " c" of it. A name already 120 long comes
  // back unchanged, so the result can equal the source's name.
  full.resize(utf8_prefix_bytes(full, kMaxProfileNameChars));
  return full;
}

Result<Json> list_profiles(AppState& state) {
  TRY_VOID(require_db(state));
  // Needed here for its display name; without a store the whole list fails.
  CredentialStore* store = TRY(store_of(state));
  std::vector<Profile> profiles;
  std::vector<Group> groups;
  AppSettings settings;
  {
    // One lock hold covers the three reads, so profiles, groups and the default id belong to the
    // same state. The JSON is built after the lock is released.
    DbLock lock = state.db->lock();
    profiles = TRY(load_profiles(lock.conn()));
    groups = TRY(load_groups(lock.conn()));
    settings = TRY(load_settings(lock.conn()));
  }
  Json list = Json::object();
  Json views = Json::array();
  for (const auto& p : profiles) {
    Json v = JsonCodec<Profile>::write(p);
    // Not a field of the profile record: it is worked out from the settings, and is false for each
    // profile when no default is set. profile_list_shape declares it by hand.
    v["isDefault"] = settings.default_profile_id && *settings.default_profile_id == p.id;
    views.push_back(std::move(v));
  }
  list["profiles"] = std::move(views);
  Json gs = Json::array();
  for (const auto& g : groups) gs.push_back(JsonCodec<Group>::write(g));
  list["groups"] = std::move(gs);
  Json active = Json::array();
  for (const auto& id : client_registry_hooks()->active_profile_ids()) active.push_back(id.to_string());
  list["activeIds"] = std::move(active);
  list["credentialStore"] = store->display_name();
  return list;
}

Result<Profile> create_profile(AppState& state, ProfileInput input,
                               std::optional<SecretMaterial> keys) {
  TRY_VOID(require_db(state));
  CredentialStore* store = TRY(store_of(state));
  // No database lock is held here; the insert is given the database and the store and does its own
  // work with them.
  return insert_new_profile(*state.db, *store, std::move(input), std::move(keys));
}

// Order matters here: validate the input, take the profile lock, read the row, settle the keyring,
// then write the row. Failures up to the first keyring change leave everything as it was; later
// ones try to restore the previous keys.
Result<Profile> update_profile(AppState& state, const Uuid& id, ProfileInput input,
                               CredentialUpdate credentials) {
  TRY_VOID(require_db(state));
  CredentialStore* store = TRY(store_of(state));
  // Done before waiting for the profile lock, so bad input is refused without queueing behind
  // another command.
  ProfileInput checked = TRY(validate_profile_input(std::move(input)));
  const std::string sid = id.to_string();
  // The keyring is changed outside the database lock (its calls are session-bus requests that may
  // wait on the user), before the row is written; no other command of this profile runs between.
  ProfileLocks::Held held = state.profile_locks.lock(id);
  // Declared after `held` and so destroyed before it: the registry drops the old clients while
  // this profile is still locked.
  DropCachedClients drop(id);  // released after the database lock
  Profile profile = TRY(read_profile(*state.db, id));
  // Changes the copy in memory only. From here on `profile.auth` is the new kind, while the row
  // still has the old one.
  apply_profile_input(profile, std::move(checked), now_utc());

  const bool uses_keys = takes_stored_keys(profile.auth);
  const bool keep = std::holds_alternative<CredentialUpdate::Keep>(credentials.action);
  const bool clear = std::holds_alternative<CredentialUpdate::Clear>(credentials.action);
  // The new kind takes no stored keys, but a hint shows that some are stored. Switching from
  // stored keys to such a kind with Keep gives uses_keys false and a hint still set, so the old
  // keys are removed although the request did not ask for it.
  const bool leaves_keys = !uses_keys && profile.credential_hint.has_value();
  PreviousKeys prev;
  // A plain Keep does not touch the keyring at all, which spares the user a possible prompt;
  // `prev` then stays unread and restores nothing.
  if (!keep || leaves_keys) prev = TRY(read_previous_keys(*store, sid));
  // For a kind without stored keys this only wipes the given ones; any old entry is then handled
  // by the removal below.
  if (auto* replace = std::get_if<CredentialUpdate::Replace>(&credentials.action))
    TRY_VOID(replace_keys(*store, sid, profile, *replace, prev, drop));
  if (clear || leaves_keys) TRY_VOID(remove_keys(*store, sid, profile, prev, drop));
  // Clear on a kind that needs keys ends here: remove_keys has reset the hint, so the removed keys
  // are put back, if they could be read, and the edit is refused. Keep on a profile that never had
  // keys ends here too, with nothing to restore.
  if (uses_keys && !profile.credential_hint) {
    restore_keys(*store, sid, prev);
    return missing_keys();
  }

  // An edit that keeps the keys has not armed the guard yet, and a changed row makes the cached
  // clients stale as well.
  drop.arm();
  if (Status saved = save_edited_row(*state.db, id, profile); !saved) {
    // The keyring is put back after the lock is released; a row that is gone keeps no keys.
    if (saved.error().code == ErrorCode::NotFound) (void)store->remove(sid);
    else restore_keys(*store, sid, prev);
    return fail(std::move(saved.error()));
  }
  // The row as saved, including a position another command may have given it meanwhile, not the
  // copy read at the start.
  return profile;
}

// Removes the keys, then the row, then the settings that name the profile. The keys go first so
// that a failed removal still leaves a row from which the delete can be repeated.
Status delete_profile(AppState& state, const Uuid& id) {
  TRY_VOID(require_db(state));
  CredentialStore* store = TRY(store_of(state));
  const std::string sid = id.to_string();
  ProfileLocks::Held held = state.profile_locks.lock(id);
  DropCachedClients drop(id);  // released after the database lock
  // An unknown id fails here, before the guard is armed or the keyring touched.
  Profile profile = TRY(read_profile(*state.db, id));
  drop.arm();
  // The keys go before the row, outside the database lock.
  PreviousKeys prev;
  // The hint counts as well as the kind, so keys left from an earlier kind are also removed.
  if (takes_stored_keys(profile.auth) || profile.credential_hint) {
    // Kept to put back should the row survive; a failed read does not stop the delete.
    if (auto r = store->read(sid)) {
      prev.read = true;
      prev.keys = std::move(*r);
    }
    if (Status r = store->remove(sid); !r) {
      restore_keys(*store, sid, prev);  // a removal that failed part way
      return fail(std::move(r.error()));
    }
  }
  // Tells the two failures below apart: if the row could not be deleted, its keys go back; if only
  // the settings step failed, the profile is gone and its keys stay removed.
  bool row_deleted = false;
  // The lambda bounds the database lock: it is released on return, so the restore below calls the
  // keyring without it.
  Status done = [&]() -> Status {
    DbLock lock = state.db->lock();
    TRY_VOID(delete_profile_row(lock.conn(), id));
    row_deleted = true;
    // Under the same lock as the row's deletion, so no other holder of the lock finds settings
    // naming a profile that is already gone.
    return forget_profile_in_settings(lock.conn(), id);
  }();
  if (!done) {
    if (!row_deleted && prev.keys) restore_keys(*store, sid, prev);
    return fail(std::move(done.error()));
  }
  return {};
}

Status renumber_profiles(Connection& conn, const std::vector<Uuid>& ids) {
  std::vector<Profile> profiles = TRY(load_profiles(conn));
  sort_profiles_by_ids(profiles, ids);
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    auto pos = static_cast<std::int64_t>(i);
    // With A, B, C stored at 0, 1, 2 and the order A, C, B requested, A is skipped, C is written
    // as 1 and B as 2.
    if (profiles[i].sort_order == pos) continue;
    profiles[i].sort_order = pos;
    TRY_VOID(update_profile_row(conn, profiles[i]));
  }
  return {};
}

Result<Profile> duplicate_profile(AppState& state, const Uuid& id) {
  TRY_VOID(require_db(state));
  CredentialStore* store = TRY(store_of(state));
  Profile source;
  {
    // Released before the key read below, which may wait on the user.
    DbLock lock = state.db->lock();
    source = TRY(load_profile(lock.conn(), id));
  }
  ProfileInput input = profile_to_input(source);
  input.name = duplicate_name(source.name);
  std::optional<SecretMaterial> keys;
  // A source whose kind takes stored keys may still have none; `keys` is then empty and a null
  // pointer is passed on.
  if (takes_stored_keys(source.auth)) keys = TRY(store->read(id.to_string()));
  ProfileInput checked = TRY(validate_profile_input(std::move(input)));
  Profile copy = TRY(store_new_profile(*state.db, *store, new_profile(std::move(checked), now_utc()),
                                       keys ? &*keys : nullptr));
  // The key material is dropped before the wait for the database lock and the renumbering.
  keys.reset();

  // Placed right after its source.
  DbLock lock = state.db->lock();
  std::vector<Profile> all = TRY(load_profiles(lock.conn()));
  std::vector<Uuid> order;
  bool placed = false;
  for (const auto& p : all) {
    // The copy is already stored, so it is skipped where it stands and added after its source: A,
    // B, C, copy with source A becomes A, copy, B, C.
    if (p.id == copy.id) continue;
    order.push_back(p.id);
    if (p.id == id) {
      order.push_back(copy.id);
      placed = true;
    }
  }
  // The source may have been deleted since it was read, as no lock was held throughout; the copy
  // then goes last.
  if (!placed) order.push_back(copy.id);
  TRY_VOID(renumber_profiles(lock.conn(), order));
  // Loaded again because renumbering may have changed the copy's sort order since it was stored.
  return load_profile(lock.conn(), copy.id);
}

Status reorder_profiles(AppState& state, const std::vector<Uuid>& ids) {
  TRY_VOID(require_db(state));
  DbLock lock = state.db->lock();
  return renumber_profiles(lock.conn(), ids);
}

Status set_default_profile(AppState& state, const std::optional<Uuid>& id) {
  TRY_VOID(require_db(state));
  DbLock lock = state.db->lock();
  // The loaded profile is discarded; this only makes an unknown id fail before it can be saved as
  // the default. No id clears the default.
  if (id) TRY_VOID(load_profile(lock.conn(), *id));
  AppSettings settings = TRY(load_settings(lock.conn()));
  settings.default_profile_id = id;
  return save_settings(lock.conn(), settings);
}

Result<Group> save_group(AppState& state, GroupInput input) {
  TRY_VOID(require_db(state));
  std::string name(trim_unicode_whitespace(input.name));
  // The profile name rule is reused for groups. Emptiness is tested separately, after trimming, so
  // a name of blanks is refused.
  if (name.empty() || !validate_profile_name(name))
    return fail(new_app_error(ErrorCode::InvalidInput, "Enter a group name (up to 120 characters)."));
  DbLock lock = state.db->lock();
  std::vector<Group> groups = TRY(load_groups(lock.conn()));
  Group g;
  g.name = std::move(name);
  g.collapsed = input.collapsed;
  // Points into `groups`, which is not changed while the pointer is in use.
  const Group* existing = nullptr;
  if (input.id)
    for (const auto& s : groups)
      if (s.id == *input.id) existing = &s;
  // An edit keeps the group's id and position and changes its name and collapsed state. An id that
  // matches no group is not adopted: the group is created under a fresh one.
  if (existing != nullptr) {
    g.id = existing->id;
    g.sort_order = existing->sort_order;
  } else {
    g.id = Uuid::new_v4();
    // Stays empty when there are no groups yet, which tells next_sort_order apart from a largest
    // value of 0.
    std::optional<std::int64_t> largest;
    for (const auto& s : groups)
      if (!largest || s.sort_order > *largest) largest = s.sort_order;
    g.sort_order = next_sort_order(largest);
  }
  TRY_VOID(upsert_group(lock.conn(), g));
  return g;
}

Status delete_group(AppState& state, const Uuid& id) {
  TRY_VOID(require_db(state));
  DbLock lock = state.db->lock();
  return remove_group(lock.conn(), id);
}

// Secrets leave the keyring only after the user agrees in a dialog. The database lock covers just
// the profile's load, so it is not held while the dialog waits.
Result<std::optional<SecretMaterial>> reveal_credentials(AppState& state, const Uuid& id) {
  TRY_VOID(require_db(state));
  CredentialStore* store = TRY(store_of(state));
  Profile profile;
  {
    DbLock lock = state.db->lock();
    profile = TRY(load_profile(lock.conn(), id));
  }
  const std::string message = "Ostrel will show the secret access key for \"" + profile.name +
                              "\". Make sure nobody can see your screen.";
  // Without a dialog service nobody can agree, so the request counts as cancelled.
  bool confirmed =
      state.dialogs && state.dialogs->confirm("Reveal credentials?", message, "Reveal", "Cancel");
  if (!confirmed) return fail(cancelled_error());
  const std::string sid = id.to_string();
  // Logged before the read, so a confirmed request leaves a trace even if the read fails. The
  // entry holds the profile id, not the keys.
  log_info(kProfilesLogTarget, "credentials revealed by user request", {{"profile", sid}});
  return store->read(sid);
}

namespace {

struct CreateProfileArgs {
  ProfileInput input;
  std::optional<SecretMaterial> credentials;
  template <class F>
  void fields(F& f) {
    f("input", input);
    f("credentials", credentials);
  }
};

struct UpdateProfileArgs {
  Uuid id;
  ProfileInput input;
  // May be left out by the caller; the update_profile handler then treats it as Keep, so an edit
  // that says nothing about keys does not clear them.
  std::optional<CredentialUpdate> credentials;
  template <class F>
  void fields(F& f) {
    f("id", id);
    f("input", input);
    f("credentials", credentials);
  }
};

// delete_profile, duplicate_profile, delete_group and reveal_credentials.
struct ReorderProfilesArgs {
  std::vector<Uuid> ids;
  template <class F>
  void fields(F& f) {
    f("ids", ids);
  }
};

struct SetDefaultProfileArgs {
  // Optional because a missing id is a valid request: it clears the default.
  std::optional<Uuid> id;
  template <class F>
  void fields(F& f) {
    f("id", id);
  }
};

struct SaveGroupArgs {
  GroupInput group;
  template <class F>
  void fields(F& f) {
    f("group", group);
  }
};

// Describes the object list_profiles builds by hand, so a key added or renamed there has to be
// changed here too. It starts from the Profile shape, renames it and adds isDefault.
Json profile_list_shape() {
  Json entry = json_shape<Profile>();
  entry["record"] = "ProfileListEntry";
  entry["fields"]["isDefault"] = "boolean";
  return shape::record("ProfileList", {{"profiles", shape::array(std::move(entry))},
                                       {"groups", shape::array(json_shape<Group>())},
                                       {"activeIds", shape::array("uuid")},
                                       {"credentialStore", "string"}});
}

}  // namespace

void register_profile_commands(CommandTable& table) {
  // Shared ending for commands without a result: an error passes through, success answers null.
  auto done = [](Status s) -> CommandOutcome {
    if (!s) return std::unexpected(std::move(s).error());
    return null_answer();
  };
  auto profile_answer = [](Result<Profile> p) -> CommandOutcome {
    if (!p) return std::unexpected(std::move(p).error());
    return json_answer(JsonCodec<Profile>::write(*p));
  };
  const Json profile = json_shape<Profile>();
  table.add("list_profiles", profile_list_shape(), [](AppState& state) -> CommandOutcome {
    auto l = list_profiles(state);
    if (!l) return std::unexpected(std::move(l).error());
    return json_answer(std::move(*l));
  });
  // The helper is captured by copy, since the table keeps the handler after this function has
  // returned. The arguments come as a mutable reference so that input and keys can be moved out.
  table.add<CreateProfileArgs>("create_profile", profile, [profile_answer](AppState& state, CreateProfileArgs& a) {
    return profile_answer(create_profile(state, std::move(a.input), std::move(a.credentials)));
  });
  table.add<UpdateProfileArgs>("update_profile", profile, [profile_answer](AppState& state, UpdateProfileArgs& a) {
    CredentialUpdate update = a.credentials ? std::move(*a.credentials) : CredentialUpdate{CredentialUpdate::Keep{}};
    return profile_answer(update_profile(state, a.id, std::move(a.input), std::move(update)));
  });
  table.add<IdArgs>("delete_profile", "null", [done](AppState& state, const IdArgs& a) {
    return done(delete_profile(state, a.id));
  });
  table.add<IdArgs>("duplicate_profile", profile, [profile_answer](AppState& state, const IdArgs& a) {
    return profile_answer(duplicate_profile(state, a.id));
  });
  table.add<ReorderProfilesArgs>("reorder_profiles", "null", [done](AppState& state, const ReorderProfilesArgs& a) {
    return done(reorder_profiles(state, a.ids));
  });
  table.add<SetDefaultProfileArgs>("set_default_profile", "null",
                                   [done](AppState& state, const SetDefaultProfileArgs& a) {
    return done(set_default_profile(state, a.id));
  });
  table.add<SaveGroupArgs>("save_group", json_shape<Group>(), [](AppState& state, SaveGroupArgs& a) -> CommandOutcome {
    auto saved = save_group(state, std::move(a.group));
    if (!saved) return std::unexpected(std::move(saved).error());
    return json_answer(JsonCodec<Group>::write(*saved));
  });
  table.add<IdArgs>("delete_group", "null", [done](AppState& state, const IdArgs& a) {
    return done(delete_group(state, a.id));
  });
  table.add<IdArgs>("reveal_credentials", shape::nullable(json_shape<SecretMaterial>()),
                           [](AppState& state, const IdArgs& a) -> CommandOutcome {
    auto keys = reveal_credentials(state, a.id);
    if (!keys) return std::unexpected(std::move(keys).error());
    // Confirmed but nothing stored: the answer is null and not an error, which is why the shape is
    // nullable.
    if (!*keys) return null_answer();
    return json_answer(secret_material_to_json(**keys));
  });
}

}  // namespace ostrel::commands
