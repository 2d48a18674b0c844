/*
 * Keeps each profile's secret material in the desktop's Secret Service. KeyringStore turns a
 * profile id into an account name, serialises the material and, when it exceeds kChunkBytes,
 * spreads it over part entries counted by a small JSON header in the base entry. It reaches the
 * keyring through a KeyringClient; the one here uses libsecret over the process-wide connection in
 * installed(). init_credential_store must succeed first, and KeyringStore calls open before each
 * operation because get, set and remove use that connection unchecked. Client failures become
 * AppError values on the way out.
 */
#include "credentials/keyring.hpp"

#include <mutex>
#include <utility>

#include <libsecret/secret.h>

#include "platform/base/secret_json.hpp"

namespace ostrel::credentials {

using model::parse_secret_material_text;
using model::SecretMaterial;
using model::write_secret_material;

using core::AppError;
using core::fail;
using core::json_parse;
using core::JsonParseOptions;
using core::Result;
using core::Status;

// ---- Secret Service client ----------------------------------------------------------------------

namespace {

// The schema name is part of what a search matches, so changing it would hide entries already
// stored. The null name ends the attribute list.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "com.quarvel.ostrel.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// A null error, or one from a domain not handled below, keeps the kind that KeyringFailure starts
// with.
KeyringFailure failure_from_gerror(const GError* e) {
  KeyringFailure f;
  f.text = e != nullptr && e->message != nullptr ? e->message : "unknown failure";
  if (e == nullptr) return f;
  if (e->domain == SECRET_ERROR) {
    switch (e->code) {
      case SECRET_ERROR_IS_LOCKED: f.kind = KeyringErrorKind::NoStorageAccess; break;
      case SECRET_ERROR_NO_SUCH_OBJECT: f.kind = KeyringErrorKind::NoEntry; break;
      case SECRET_ERROR_PROTOCOL: f.kind = KeyringErrorKind::BadStoreFormat; break;
      default: f.kind = KeyringErrorKind::PlatformFailure; break;
    }
  } else if (e->domain == G_IO_ERROR && e->code == G_IO_ERROR_CANCELLED) {
    // A dismissed unlock prompt.
    f.kind = KeyringErrorKind::NoStorageAccess;
  } else if (e->domain == G_DBUS_ERROR &&
             (e->code == G_DBUS_ERROR_ACCESS_DENIED || e->code == G_DBUS_ERROR_AUTH_FAILED)) {
    f.kind = KeyringErrorKind::NoStorageAccess;
  } else if (e->domain == G_DBUS_ERROR && e->code == G_DBUS_ERROR_NOT_SUPPORTED) {
    f.kind = KeyringErrorKind::NotSupported;
  }
  return f;
}

// Frees the error a GLib call leaves in e. Such a call needs e to be null on entry, so use a fresh
// holder for each call.
struct GErrorHolder {
  GError* e = nullptr;
  ~GErrorHolder() { if (e) g_error_free(e); }
};

// The search and store attributes. The keys are literals and are not freed; the values are copies,
// since a string_view need not end in a NUL, and g_free releases them with the table.
struct AttributeTable {
  GHashTable* t;
  AttributeTable(std::string_view service, std::string_view account)
      : t(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free)) {
    g_hash_table_insert(t, const_cast<char*>("service"), g_strndup(service.data(), service.size()));
    g_hash_table_insert(t, const_cast<char*>("account"), g_strndup(account.data(), account.size()));
  }
  ~AttributeTable() { g_hash_table_unref(t); }
};

// Filled once, inside init_credential_store's call_once. After a failed start, service stays null
// and failure holds the error.
struct InstalledStore {
  std::once_flag once;
  SecretService* service = nullptr;  // held for the life of the process
  std::optional<AppError> failure;
  std::optional<std::string> algorithm;
};

InstalledStore& installed() {
  static InstalledStore s;
  return s;
}

class SecretServiceClient final : public KeyringClient {
 public:
  // Contacts nothing; it only checks that the connection exists and the account name is usable.
  std::expected<void, KeyringFailure> open(std::string_view, std::string_view account) override {
    if (installed().service == nullptr) return std::unexpected(KeyringFailure{KeyringErrorKind::NoDefaultStore, {}, {}, 0});
    // The attribute copy made by g_strndup would stop at a NUL, so "a\0b" would address the entry
    // of "a".
    if (account.find('\0') != std::string_view::npos)
      return std::unexpected(
          KeyringFailure{KeyringErrorKind::Invalid, "contains a NUL character", "account", 0});
    return {};
  }

  std::expected<std::optional<SecretString>, KeyringFailure> get(std::string_view service,
                                                                 std::string_view account) override {
    auto found = search(service, account, true);
    if (!found) return std::unexpected(std::move(found.error()));
    SecretItem* item = nullptr;
    // Several entries may match; the first unlocked one is used.
    for (GList* l = found->list; l != nullptr; l = l->next) {
      if (!secret_item_get_locked(SECRET_ITEM(l->data))) {
        item = SECRET_ITEM(l->data);
        break;
      }
    }
    if (item == nullptr) {
      // No match at all is an empty result, not a failure.
      if (found->list == nullptr) return std::optional<SecretString>{};
      // The entry exists but its collection stayed locked (the unlock was refused or failed).
      return std::unexpected(locked_failure());
    }
    SecretValue* value = secret_item_get_secret(item);
    // An item whose secret was not loaded is reported as locked as well.
    if (value == nullptr) return std::unexpected(locked_failure());
    gsize len = 0;
    const gchar* bytes = secret_value_get(value, &len);
    SecretString out;
    // The bytes belong to value, so they are copied before the unref. Reserving first avoids
    // reallocating while the secret is appended.
    out.storage().reserve(len);
    out.append(std::string_view(bytes, len));
    secret_value_unref(value);  // libsecret keeps secrets in wiped, non-pageable memory
    return std::optional<SecretString>(std::move(out));
  }

  std::expected<void, KeyringFailure> set(std::string_view service, std::string_view account,
                                          std::string_view bytes) override {
    AttributeTable attrs(service, account);
    // The label is for people browsing the keyring; lookups go by the attributes.
    std::string label = std::string(service) + " " + std::string(account);
    SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()),
                                          "application/octet-stream");
    GErrorHolder err;
    // An entry in the default collection with the same attributes is replaced, so saving again
    // does not add a second one.
    gboolean ok = secret_service_store_sync(installed().service, credential_schema(), attrs.t,
                                            SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                            nullptr, &err.e);
    secret_value_unref(value);
    if (!ok || err.e != nullptr) return std::unexpected(failure_from_gerror(err.e));
    return {};
  }

  std::expected<bool, KeyringFailure> remove(std::string_view service,
                                             std::string_view account) override {
    // Deleting does not need the secrets, so they are not loaded.
    auto found = search(service, account, false);
    if (!found) return std::unexpected(std::move(found.error()));
    // A locked entry cannot be deleted: refuse before deleting any of the matches.
    for (GList* l = found->list; l != nullptr; l = l->next)
      if (secret_item_get_locked(SECRET_ITEM(l->data))) return std::unexpected(locked_failure());
    bool deleted = false;
    for (GList* l = found->list; l != nullptr; l = l->next) {
      GErrorHolder err;
      if (!secret_item_delete_sync(SECRET_ITEM(l->data), nullptr, &err.e)) {
        // An entry that vanished between the search and this call is already gone, which is no
        // failure.
        if (err.e != nullptr && err.e->domain == SECRET_ERROR && err.e->code == SECRET_ERROR_NO_SUCH_OBJECT) continue;
        return std::unexpected(failure_from_gerror(err.e));
      }
      deleted = true;
    }
    return deleted;
  }

 private:
  // Owns the list and one reference to each item. Moving empties the source, so the items are
  // released once; move assignment is deleted because it would have to release the list already
  // held.
  struct ItemList {
    GList* list = nullptr;
    ItemList() = default;
    ItemList(ItemList&& o) noexcept : list(std::exchange(o.list, nullptr)) {}
    ItemList& operator=(ItemList&&) = delete;
    ~ItemList() { g_list_free_full(list, g_object_unref); }
  };

  static KeyringFailure locked_failure() {
    return KeyringFailure{KeyringErrorKind::NoStorageAccess, "the collection is locked", {}, 0};
  }

  // Every entry of (service, account), locked ones included, after asking the service to unlock
  // them. An entry that stays locked is told apart from a missing one by the caller.
  static std::expected<ItemList, KeyringFailure> search(std::string_view service, std::string_view account,
                                                        bool load_secrets) {
    AttributeTable attrs(service, account);
    GErrorHolder err;
    // Without SECRET_SEARCH_ALL only one match would come back, and remove could leave duplicates
    // behind. SECRET_SEARCH_UNLOCK may prompt the user, so the call can block for as long as the
    // prompt is open.
    int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK;
    if (load_secrets) flags |= SECRET_SEARCH_LOAD_SECRETS;
    ItemList items;
    items.list = secret_service_search_sync(installed().service, credential_schema(), attrs.t,
                                            static_cast<SecretSearchFlags>(flags), nullptr, &err.e);
    if (err.e != nullptr) {
      // Treated as an empty result, so callers see a missing entry rather than an error.
      if (err.e->domain == SECRET_ERROR && err.e->code == SECRET_ERROR_NO_SUCH_OBJECT) return ItemList{};
      return std::unexpected(failure_from_gerror(err.e));
    }
    return items;
  }
};

}  // namespace

// The connection is tried once per process. A failure is kept and returned to every later caller
// without another attempt.
Status init_credential_store() {
  InstalledStore& s = installed();
  std::call_once(s.once, [&s] {
    GErrorHolder err;
    // Opening the session here makes its algorithm available just below.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err.e);
    if (service == nullptr || err.e != nullptr) {
      if (service != nullptr) g_object_unref(service);
      KeyringFailure f = failure_from_gerror(err.e);
      s.failure = credential_store_error(f, "initialize the system credential store");
      return;
    }
    const gchar* alg = secret_service_get_session_algorithms(service);
    if (alg != nullptr) s.algorithm = alg;
    s.service = service;
  });
  if (s.failure) return fail(*s.failure);
  return {};
}

// Connects first if that has not happened yet. A lookup error and a missing default collection
// both give false.
bool credential_store_can_save() {
  if (!init_credential_store()) return false;
  // A keyring without the default collection (a fresh one that was never given a login keyring)
  // refuses every save, or answers it with a prompt to create one that may never come.
  GErrorHolder err;
  SecretCollection* collection = secret_collection_for_alias_sync(
      installed().service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err.e);
  if (collection == nullptr) return false;
  g_object_unref(collection);
  return true;
}

// Empty until init_credential_store has succeeded.
std::optional<std::string> credential_store_session_algorithm() { return installed().algorithm; }

// One shared instance is enough, since the client holds no state of its own. It may be created
// before the connection exists; open then reports that there is no store.
std::shared_ptr<KeyringClient> secret_service_client() {
  static auto client = std::make_shared<SecretServiceClient>();
  return client;
}

// ---- Accounts and headers -----------------------------------------------------------------------

std::string profile_account(std::string_view profile_id) {
  std::string a = "profile:";
  a.append(profile_id);
  return a;
}

// Index 2 of "profile:x" gives "profile:x:part2". Reading, writing and removing must all build the
// same names.
std::string part_account(std::string_view account, std::uint64_t index) {
  std::string a(account);
  a += ":part";
  a += std::to_string(index);
  return a;
}

// No value means the text is an ordinary secret that stands for itself. {"ostrelChunks":3} gives
// 3, while -1, 2.5 or "3" as the count give none.
std::optional<std::uint64_t> read_chunk_header(std::string_view bytes) {
  // A cheap test first, so that most secrets are not parsed and copied into a JSON tree.
  if (bytes.find("ostrelChunks") == std::string_view::npos) return std::nullopt;
  auto parsed = json_parse(bytes, JsonParseOptions{.reject_duplicate_keys = true});
  if (!parsed) return std::nullopt;
  // A stored value that merely mentions the word is parsed too: its keys are in the tree.
  struct Wipe {
    Json& tree;
    ~Wipe() { wipe_json_strings(tree); }
  } wipe{*parsed};
  if (!parsed->is_object()) return std::nullopt;
  auto it = parsed->find("ostrelChunks");
  if (it == parsed->end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  auto v = it->get<std::int64_t>();
  if (v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// ---- KeyringStore -------------------------------------------------------------------------------

KeyringStore::KeyringStore(std::string service, std::shared_ptr<KeyringClient> client)
    : service_(std::move(service)), client_(std::move(client)) {}

std::string KeyringStore::display_name() const { return "Secret Service (GNOME Keyring / KWallet)"; }

// An empty optional means there is no entry; a keyring that cannot be opened or read is a failure.
// Callers must keep the two apart.
Result<std::optional<SecretString>> KeyringStore::read_keyring_value(std::string_view account) {
  if (auto o = client_->open(service_, account); !o)
    return fail(credential_store_error(o.error(), "open the credential entry"));
  auto v = client_->get(service_, account);
  if (!v) return fail(credential_store_error(v.error(), "read the credential"));
  return std::move(*v);
}

Status KeyringStore::write_keyring_value(std::string_view account, std::string_view bytes) {
  if (auto o = client_->open(service_, account); !o)
    return fail(credential_store_error(o.error(), "open the credential entry"));
  auto r = client_->set(service_, account, bytes);
  if (!r) return fail(credential_store_error(r.error(), "save the credential"));
  return {};
}

// Whether anything was deleted is ignored, so removing an absent entry succeeds.
Status KeyringStore::delete_keyring_value(std::string_view account) {
  if (auto o = client_->open(service_, account); !o)
    return fail(credential_store_error(o.error(), "open the credential entry"));
  auto r = client_->remove(service_, account);
  if (!r) return fail(credential_store_error(r.error(), "delete the credential"));
  return {};
}

// Every step leaves the base entry naming a whole value: the previous one until the step that
// replaces it, the new one from then on. Parts are only ever written while no header counts them,
// so a failure at any step never leaves a header counting a mix of old and new parts.
Status KeyringStore::write_chunked_secret(std::string_view account, std::string_view bytes) {
  std::uint64_t old_n = 0;
  bool old_header = false;
  {
    // The old count must be read before the base entry is overwritten; afterwards nothing would
    // tell how many old parts exist.
    auto previous = read_keyring_value(account);
    if (!previous) return fail(std::move(previous.error()));
    if (*previous) {
      if (auto h = read_chunk_header((*previous)->view())) {
        old_header = true;
        old_n = *h;
      }
    }
  }  // the previous value is wiped here
  // Bounds the delete loops when a stored header claims a huge count.
  old_n = std::min(old_n, kMaxChunkParts);
  // Best effort: parts no entry counts any more (a failing keyring may refuse these too).
  auto discard_parts = [&](std::uint64_t below) {
    for (std::uint64_t i = 0; i < below; ++i) (void)delete_keyring_value(part_account(account, i));
  };

  std::uint64_t n = 0;
  if (bytes.size() > kChunkBytes) {
    // Rounds up. If kChunkBytes were 1000, 2500 bytes would make 3 parts, the last of 500, while
    // exactly 1000 bytes would stay whole in the base entry.
    n = (bytes.size() + kChunkBytes - 1) / kChunkBytes;
    // The parts to be written are those the current header counts: the base entry first takes the
    // whole new value, which stands on its own while the parts are rewritten.
    std::uint64_t loose = 0;  // parts below this index are counted by no header
    if (old_header) {
      TRY_VOID(write_keyring_value(account, bytes));
      loose = old_n;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      std::size_t start = static_cast<std::size_t>(i) * kChunkBytes;
      if (auto w = write_keyring_value(part_account(account, i), bytes.substr(start, kChunkBytes)); !w) {
        // Part i is included because its failed write may still have taken effect. With loose = 5
        // and a failure at i = 1, parts 0 to 4 go; with loose = 0, only parts 0 and 1.
        discard_parts(std::max(i + 1, loose));
        return w;
      }
    }
    const std::string header = "{\"ostrelChunks\":" + std::to_string(n) + "}";
    if (auto w = write_keyring_value(account, header); !w) {
      // A failure the keyring may still have carried out: the parts go only when the base entry
      // is known not to be the new header.
      auto now = read_keyring_value(account);
      // If the base entry cannot be read back either, the parts stay: deleting them could leave a
      // header that counts missing parts.
      if (now && !(*now && read_chunk_header((*now)->view()) == n)) discard_parts(std::max(n, loose));
      return w;
    }
  } else {
    TRY_VOID(write_keyring_value(account, bytes));
  }
  // Going from 5 parts to 3 deletes parts 3 and 4; a new value held whole in the base entry has n
  // = 0, so all old parts go. A failure here is returned although the new value is already in
  // place.
  for (std::uint64_t i = n; i < old_n; ++i) TRY_VOID(delete_keyring_value(part_account(account, i)));
  return {};
}

Result<std::optional<SecretString>> KeyringStore::read_chunked_secret(std::string_view account) {
  auto read_base = read_keyring_value(account);
  if (!read_base) return fail(std::move(read_base.error()));
  std::optional<SecretString>& base = *read_base;
  if (!base) return std::optional<SecretString>{};
  auto n = read_chunk_header(base->view());
  // Without a header the base entry is itself the secret and is returned as it is.
  if (!n) return read_base;
  // Checked before the count is used, as it sets both the memory reserved and the number of
  // keyring reads.
  if (*n > kMaxChunkParts) return fail(unreadable_credential_error());
  SecretString value;
  value.storage().reserve(static_cast<std::size_t>(*n) * kChunkBytes);
  for (std::uint64_t i = 0; i < *n; ++i) {
    auto part = read_keyring_value(part_account(account, i));
    if (!part) return fail(std::move(part.error()));
    // A gap fails the whole read, so a shortened secret is not returned.
    if (!*part) return fail(missing_credential_part_error());
    value.append((*part)->view());
  }  // each part is wiped as it goes out of scope
  return std::optional<SecretString>(std::move(value));
}

Result<std::optional<SecretMaterial>> KeyringStore::read(std::string_view profile_id) {
  auto read_text = read_chunked_secret(profile_account(profile_id));
  if (!read_text) return fail(std::move(read_text.error()));
  std::optional<SecretString>& text = *read_text;
  if (!text) return std::optional<SecretMaterial>{};
  auto keys = parse_secret_material_text(text->view());
  // Drops the serialised text as soon as it is parsed, before the result is examined.
  text.reset();
  if (!keys) return fail(unreadable_credential_error());
  return std::optional<SecretMaterial>(std::move(*keys));
}

Status KeyringStore::write(std::string_view profile_id, const SecretMaterial& keys) {
  SecretString text;
  // Reserving ahead lets short material be written without the buffer growing.
  text.storage().reserve(128);
  write_secret_material(keys, text);
  return write_chunked_secret(profile_account(profile_id), text.view());
}

Status KeyringStore::remove(std::string_view profile_id) {
  const std::string account = profile_account(profile_id);
  std::uint64_t n = 0;
  {
    auto base = read_keyring_value(account);
    if (!base) return fail(std::move(base.error()));
    if (*base) n = read_chunk_header((*base)->view()).value_or(0);
  }
  if (n > kMaxChunkParts) n = 0;  // an untrusted header: only the base entry goes
  // Parts go before the base entry. If a deletion fails, the header still holds the count and a
  // repeated remove can find every part; part entries already gone do not stop it.
  for (std::uint64_t i = 0; i < n; ++i) TRY_VOID(delete_keyring_value(part_account(account, i)));
  return delete_keyring_value(account);
}

}  // namespace ostrel::credentials
