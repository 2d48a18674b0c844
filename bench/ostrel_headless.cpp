// The program's transfer manager and commands driven without a window, against the S3 test
// server (S3_TEST_* variables). It builds the application state the program builds (database in a
// throw-away data folder, client registry, transfer manager with the S3 data paths, path grants),
// creates a connection profile through `create_profile`, and calls the commands by name through
// the dispatcher, as the page does. bench/run.sh measures it as a whole process.
//
//   bench_ostrel_headless upload    BUCKET PREFIX PATH...     enqueue_uploads, wait for the queue
//   bench_ostrel_headless download  BUCKET DEST KEY[:SIZE]... enqueue_downloads (a key ending in
//                                                             "/" is a folder), wait for the queue
//   bench_ostrel_headless list      BUCKET PREFIX             pages through list_objects
//   bench_ostrel_headless browse    BUCKET FILE               list_objects and get_settings latency,
//                                                             idle and under 16 uploads x 16 parts
//   bench_ostrel_headless seed      BUCKET PREFIX COUNT       COUNT empty objects (S3 client directly)
//   bench_ostrel_headless cancel    BUCKET PREFIX FOLDER      enqueue_uploads of the folder one at a
//                                                             time, then cancels every queued one
//                                                             (the first keeps running: point
//                                                             S3_TEST_ENDPOINT at a server that never
//                                                             answers); prints the resident and peak
//                                                             memory while queued and after every
//                                                             cancelled view went out as event text
//                                                             (as the window's events do)
//
// Options before the mode: --part-concurrency N, --concurrency N, --part-size-mib N.
// Exit status 3: a command the mode needs is not registered ("n/a (command missing)").
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "aws/client.hpp"
#include "commands/browse.hpp"
#include "commands/browse_search.hpp"
#include "commands/dispatch.hpp"
#include "commands/profiles.hpp"
#include "commands/settings.hpp"
#include "commands/transfer_queue.hpp"
#include "commands/transfer_uploads.hpp"
#if __has_include("commands/transfer_downloads.hpp")
#include "commands/transfer_downloads.hpp"
#define OSTREL_HAVE_DOWNLOAD_COMMANDS 1
#endif
#include "credentials/store.hpp"
#include "platform/runtime/cancel_registry.hpp"
#include "platform/s3/client.hpp"
#include "security/grants.hpp"
#include "commands/state.hpp"
#include "storage/db.hpp"
#include "storage/settings.hpp"
#include "transfers/manager.hpp"
#include "transfers/ops.hpp"
#include "measure.hpp"

using namespace ostrel;

using ostrel::aws::new_client_registry;
using ostrel::aws::S3Handle;
using ostrel::aws::set_client_registry_hooks;
using ostrel::security::PathGrants;
using ostrel::credentials::CredentialStore;
using ostrel::core::ErrorCode;
using ostrel::core::json_parse;
using ostrel::core::Result;
using ostrel::core::Status;
using ostrel::model::SecretMaterial;
using ostrel::storage::AppSettings;
using ostrel::storage::load_settings;
using ostrel::storage::open_database;
using ostrel::transfers::make_s3_job_executor;
using ostrel::transfers::retry_delay;
using ostrel::transfers::start_transfer_manager;
using ostrel::transfers::TransferEvent;
using ostrel::transfers::TransferManager;
using ostrel::transfers::TransferStatus;
using ostrel::commands::AppState;
using ostrel::commands::CommandTable;
using ostrel::commands::dispatch_invoke;
using ostrel::commands::InvokeRequest;
using ostrel::commands::register_browse_commands;
using ostrel::commands::register_profile_commands;
using ostrel::commands::register_settings_commands;
using ostrel::commands::register_transfer_download_commands;
using ostrel::commands::register_transfer_queue_commands;
using ostrel::commands::register_transfer_upload_commands;
using ostrel::commands::Responder;
namespace fs = std::filesystem;

using bench::cpu_seconds;
using bench::minor_faults;
using bench::now_s;

namespace {

// Keys kept in memory: the keyring is not part of what is measured.
class BenchKeyStore final : public CredentialStore {
 public:
  Result<std::optional<SecretMaterial>> read(std::string_view id) override {
    std::lock_guard lock(m_);
    auto it = entries_.find(std::string(id));
    if (it == entries_.end()) return std::optional<SecretMaterial>{};
    return std::optional<SecretMaterial>(it->second.clone());
  }
  Status write(std::string_view id, const SecretMaterial& keys) override {
    std::lock_guard lock(m_);
    entries_[std::string(id)] = keys.clone();
    return {};
  }
  Status remove(std::string_view id) override {
    std::lock_guard lock(m_);
    entries_.erase(std::string(id));
    return {};
  }
  std::string display_name() const override { return "memory"; }

 private:
  std::mutex m_;
  std::map<std::string, SecretMaterial> entries_;
};

class WaitingResponder final : public Responder {
 public:
  void resolve_json(std::string t) override { put(true, std::move(t)); }
  void resolve_bytes(std::vector<std::uint8_t> b) override { put(true, std::string(b.begin(), b.end())); }
  void reject_json(std::string t) override { put(false, std::move(t)); }
  void reject_text(std::string t) override { put(false, std::move(t)); }
  std::pair<bool, std::string> wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return done_; });
    return {ok_, text_};
  }

 private:
  void put(bool ok, std::string text) {
    std::lock_guard lock(m_);
    ok_ = ok;
    text_ = std::move(text);
    done_ = true;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false, ok_ = false;
  std::string text_;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_ostrel_headless: %s\n", what.c_str());
  std::exit(1);
}

const char* env_or_die(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) die(std::string(name) + " is not set (run under bench/run.sh or scripts/with-services.sh)");
  return v;
}

// Resident and peak resident memory of this process, MiB.
std::pair<double, double> memory_mib() {
  double rss = 0, hwm = 0;
  if (FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
      long kb = 0;
      if (std::sscanf(line, "VmRSS: %ld kB", &kb) == 1) rss = kb / 1024.0;
      if (std::sscanf(line, "VmHWM: %ld kB", &kb) == 1) hwm = kb / 1024.0;
    }
    std::fclose(f);
  }
  return {rss, hwm};
}

class Headless {
 public:
  explicit Headless(std::function<void(const TransferEvent&)> sink = [](const TransferEvent&) {}) {
    dir_ = fs::temp_directory_path() / ("ostrel-headless-" + std::to_string(getpid()));
    fs::create_directories(dir_ / "data");
    auto db = open_database(dir_ / "data" / "ostrel.db");
    if (!db) die("database: " + db.error().message);
    state_.data_dir = dir_ / "data";
    state_.cache_dir = dir_ / "cache";
    state_.db = *db;
    state_.credentials = std::make_shared<BenchKeyStore>();
    state_.clients = new_client_registry(state_.db, state_.credentials);
    set_client_registry_hooks(state_.clients);
    state_.grants = std::make_shared<PathGrants>();
    state_.searches = std::make_shared<commands::RunningSearches>();
    state_.scans = std::make_shared<CancelRegistry>();
    AppSettings settings;
    {
      auto lock = state_.db->lock();
      auto s = load_settings(lock.conn());
      if (!s) die("settings: " + s.error().message);
      settings = *s;
    }
    manager_ = start_transfer_manager(
        state_.clients, settings.transfers, std::move(sink),
        make_s3_job_executor([](ErrorCode code, std::uint32_t attempt) { return retry_delay(code, attempt); }));
    state_.transfers = manager_;

    register_settings_commands(table_);
    register_profile_commands(table_);
    register_browse_commands(table_);
    register_transfer_queue_commands(table_);
    register_transfer_upload_commands(table_);
#ifdef OSTREL_HAVE_DOWNLOAD_COMMANDS
    register_transfer_download_commands(table_);
#endif
  }
  ~Headless() {
    manager_->shutdown();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool has(const std::string& command) const { return table_.find(command) != nullptr; }

  // Calls a command through the dispatcher and waits for its answer.
  Json call(const std::string& command, Json args) {
    auto r = try_call(command, std::move(args));
    if (!r.first) die(command + ": " + r.second);
    auto v = json_parse(r.second);
    if (!v) die(command + ": the answer is not JSON");
    return *v;
  }
  std::pair<bool, std::string> try_call(const std::string& command, Json args) {
    auto responder = std::make_shared<WaitingResponder>();
    InvokeRequest req;
    req.command = command;
    req.args = std::move(args);
    req.responder = responder;
    if (!dispatch_invoke(table_, state_, std::move(req))) return {false, "command not registered"};
    return responder->wait();
  }

  void make_profile() {
    Json input = {{"name", "Bench"},
                  {"region", std::getenv("S3_TEST_REGION") ? std::getenv("S3_TEST_REGION") : "us-east-1"},
                  {"endpoint", env_or_die("S3_TEST_ENDPOINT")},
                  {"auth", {{"type", "static"}}},
                  {"pathStyle", true},
                  {"options", {{"allowInsecureHttp", true}}}};
    Json creds = {{"accessKeyId", env_or_die("S3_TEST_ACCESS_KEY")},
                  {"secretAccessKey", env_or_die("S3_TEST_SECRET_KEY")}};
    Json p = call("create_profile", {{"input", input}, {"credentials", creds}});
    profile_ = p["id"].get<std::string>();
  }

  // get_settings, the transfer fields changed, update_settings: as the settings page does.
  void set_transfers(std::optional<int> concurrency, std::optional<int> parts, std::optional<int> part_mib) {
    Json s = call("get_settings", Json::object());
    if (concurrency) s["transfers"]["concurrency"] = *concurrency;
    if (parts) s["transfers"]["partConcurrency"] = *parts;
    if (part_mib) s["transfers"]["partSizeMib"] = *part_mib;
    call("update_settings", {{"settings", s}});
  }

  // Waits until nothing is queued, running or planned; dies when a transfer failed.
  void drain() {
    while (!manager_->wait_until_idle(std::chrono::milliseconds(200))) {
    }
    auto s = manager_->summary();
    if (s.queued != 0 || s.running != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return drain();
    }
    if (s.failed != 0 || s.cancelled != 0) {
      auto views = manager_->list_views(std::vector<TransferStatus>{TransferStatus::Failed}, 0, 3);
      std::string why;
      for (const auto& v : views)
        if (v.error) why += " [" + v.key + ": " + v.error->message + "]";
      die(std::to_string(s.failed) + " transfers failed" + why);
    }
    std::printf("transfers completed: %llu, skipped: %llu\n", static_cast<unsigned long long>(s.completed),
                static_cast<unsigned long long>(s.skipped));
  }

  AppState& state() { return state_; }
  TransferManager& manager() { return *manager_; }
  const std::string& profile() const { return profile_; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  AppState state_;
  std::shared_ptr<TransferManager> manager_;
  CommandTable table_;
  std::string profile_;
};

struct Latency {
  std::vector<double> ms;
  void add(double v) { ms.push_back(v); }
  std::string text() {
    std::sort(ms.begin(), ms.end());
    if (ms.empty()) return "none";
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    char buf[128];
    std::snprintf(buf, sizeof buf, "median %.2f ms, p90 %.2f ms, max %.2f ms (n=%zu)", at(0.5), at(0.9), ms.back(),
                  ms.size());
    return buf;
  }
};

constexpr int kBrowseCalls = 40;

void browse_round(Headless& h, const std::string& bucket, const char* label) {
  Latency list, settings;
  for (int i = 0; i < kBrowseCalls; ++i) {
    double t0 = now_s();
    h.call("list_objects", {{"profileId", h.profile()}, {"bucket", bucket}, {"prefix", ""}, {"maxKeys", 1000}});
    double t1 = now_s();
    h.call("get_settings", Json::object());
    double t2 = now_s();
    list.add((t1 - t0) * 1e3);
    settings.add((t2 - t1) * 1e3);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("%s: list_objects %s\n", label, list.text().c_str());
  std::printf("%s: get_settings %s\n", label, settings.text().c_str());
}

S3Handle direct_client() {
  s3::ClientConfig cfg;
  cfg.region = std::getenv("S3_TEST_REGION") ? std::getenv("S3_TEST_REGION") : "us-east-1";
  cfg.endpoint_url = env_or_die("S3_TEST_ENDPOINT");
  cfg.force_path_style = true;
  cfg.transport.allow_http = true;
  cfg.credentials =
      s3::static_credentials({env_or_die("S3_TEST_ACCESS_KEY"), SecretString(env_or_die("S3_TEST_SECRET_KEY")),
                              std::nullopt, std::nullopt});
  auto c = s3::S3Client::create(cfg);
  if (!c) die("client: " + c.error().display());
  return S3Handle{cfg.region, *c, nullptr};
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> part_concurrency, concurrency, part_mib;
  int i = 1;
  for (; i + 1 < argc && std::string(argv[i]).starts_with("--"); i += 2) {
    std::string a = argv[i];
    int v = std::atoi(argv[i + 1]);
    if (a == "--part-concurrency") part_concurrency = v;
    else if (a == "--concurrency") concurrency = v;
    else if (a == "--part-size-mib") part_mib = v;
    else die("unknown option " + a);
  }
  if (i >= argc) die("no mode given");
  const std::string mode = argv[i++];
  std::vector<std::string> rest(argv + i, argv + argc);

  if (mode == "seed") {
    if (rest.size() != 3) die("seed BUCKET PREFIX COUNT");
    S3Handle c = direct_client();
    const int count = std::atoi(rest[2].c_str());
    std::atomic<int> next{0};
    std::vector<std::thread> ts;
    const int threads = std::getenv("SEED_THREADS") ? std::atoi(std::getenv("SEED_THREADS")) : 32;
    for (int t = 0; t < threads; ++t)
      ts.emplace_back([&] {
        for (int k; (k = next++) < count;) {
          char name[32];
          std::snprintf(name, sizeof name, "%06d", k);
          auto r = c.client->put_object({.bucket = rest[0], .key = rest[1] + name, .body = s3::memory_body("")}, {});
          if (!r) die("seed: " + r.error().display());
        }
      });
    for (auto& t : ts) t.join();
    return 0;
  }

  // The cancel mode's events become text as the window's do: the event's JSON, wrapped in the
  // message to the page (a copy), written out.
  std::atomic<std::uint64_t> views_sent{0};
  std::function<void(const TransferEvent&)> sink = [](const TransferEvent&) {};
  if (mode == "cancel") {
    sink = [&views_sent](const TransferEvent& e) {
      const Json payload = json_write(e);
      const Json msg = {{"event", "ostrel://transfers"}, {"payload", payload}};
      const std::string text = core::json_dump(msg);
      views_sent += e.changed.size();
    };
  }
  Headless h(sink);
  h.make_profile();
  if (concurrency || part_concurrency || part_mib) h.set_transfers(concurrency, part_concurrency, part_mib);

  if (mode == "upload") {
    if (rest.size() < 3) die("upload BUCKET PREFIX PATH...");
    Json paths = Json::array();
    for (std::size_t k = 2; k < rest.size(); ++k) {
      // As the pickers do: what the user chose is granted first.
      auto g = h.state().grants->grant_path(rest[k]);
      if (!g) die("grant: " + g.error().message);
      paths.push_back(g->string());
    }
    h.call("enqueue_uploads", {{"profileId", h.profile()},
                               {"bucket", rest[0]},
                               {"prefix", rest[1]},
                               {"paths", paths},
                               {"conflict", "overwrite"}});
    h.drain();
  } else if (mode == "download") {
    if (!h.has("enqueue_downloads")) {
      std::printf("n/a (command missing)\n");
      return 3;
    }
    if (rest.size() < 3) die("download BUCKET DEST KEY[:SIZE]...");
    auto dest = h.state().grants->grant_download_folder(rest[1]);  // as pick_download_folder does
    if (!dest) die("grant: " + dest.error().message);
    Json items = Json::array();
    for (std::size_t k = 2; k < rest.size(); ++k) {
      std::string key = rest[k];
      std::uint64_t size = 0;
      if (auto colon = key.rfind(':'); colon != std::string::npos && !key.ends_with("/")) {
        size = std::stoull(key.substr(colon + 1));
        key.resize(colon);
      }
      items.push_back({{"key", key}, {"size", size}});
    }
    h.call("enqueue_downloads", {{"profileId", h.profile()},
                                 {"bucket", rest[0]},
                                 {"items", items},
                                 {"destDir", dest->string()},
                                 {"conflict", "overwrite"}});
    h.drain();
  } else if (mode == "list") {
    if (rest.size() != 2) die("list BUCKET PREFIX");
    // One page first: the client is built and the connection opened outside the measure. It asks
    // for the whole page the server sends (a page of more entries than asked for is refused).
    h.call("list_objects", {{"profileId", h.profile()}, {"bucket", rest[0]}, {"prefix", rest[1]}, {"maxKeys", 1000}});
    std::optional<std::string> token;
    std::size_t pages = 0, keys = 0;
    const double c0 = cpu_seconds(), t0 = now_s();
    const long f0 = minor_faults();
    do {
      Json args = {{"profileId", h.profile()}, {"bucket", rest[0]}, {"prefix", rest[1]}, {"maxKeys", 1000}};
      if (token) args["token"] = *token;
      // The answer text is only scanned here: parsing it is the page's work, not the back end's.
      auto [ok, text] = h.try_call("list_objects", args);
      if (!ok) die("list_objects: " + text);
      ++pages;
      for (std::size_t at = 0; (at = text.find("\"key\":", at)) != std::string::npos; ++at) ++keys;
      token.reset();
      if (auto at = text.find("\"nextToken\":\""); at != std::string::npos) {
        at += 13;
        token = text.substr(at, text.find('"', at) - at);
      }
    } while (token);
    const double c1 = cpu_seconds(), t1 = now_s();
    std::printf(
        "list_objects: %zu keys in %zu pages, %.1f ms wall per page, %.2f ms back-end CPU per page, %.0f page faults "
        "per page\n",
        keys, pages, (t1 - t0) * 1e3 / static_cast<double>(pages), (c1 - c0) * 1e3 / static_cast<double>(pages),
        static_cast<double>(minor_faults() - f0) / static_cast<double>(pages));
    // The same pages through the S3 client alone (request, response, XML), on one thread.
    S3Handle c = direct_client();
    s3::ListObjectsV2Request req{.bucket = rest[0], .prefix = rest[1], .delimiter = "/", .max_keys = 1000};
    (void)c.client->list_objects_v2(req, {});
    const double c2 = cpu_seconds(), t2 = now_s();
    const long f2 = minor_faults();
    std::size_t raw_pages = 0;
    for (;;) {
      auto r = c.client->list_objects_v2(req, {});
      if (!r) die("list_objects_v2: " + r.error().display());
      ++raw_pages;
      if (!r->is_truncated.value_or(false) || !r->next_continuation_token) break;
      req.continuation_token = r->next_continuation_token;
    }
    const double c3 = cpu_seconds(), t3 = now_s();
    const double n = static_cast<double>(raw_pages);
    std::printf("S3 client alone: %zu pages, %.1f ms wall per page, %.2f ms CPU per page, %.0f page faults per page\n",
                raw_pages, (t3 - t2) * 1e3 / n, (c3 - c2) * 1e3 / n, static_cast<double>(minor_faults() - f2) / n);
  } else if (mode == "browse") {
    if (rest.size() != 2) die("browse BUCKET FILE");
    auto g = h.state().grants->grant_path(rest[1]);
    if (!g) die("grant: " + g.error().message);
    h.set_transfers(16, 16, 5);
    browse_round(h, rest[0], "idle");
    for (int k = 0; k < 16; ++k)
      h.call("enqueue_uploads", {{"profileId", h.profile()},
                                 {"bucket", rest[0]},
                                 {"prefix", "load/" + std::to_string(k)},
                                 {"paths", Json::array({g->string()})},
                                 {"conflict", "overwrite"}});
    // Until all 16 transfers run.
    for (int k = 0; k < 100 && h.manager().summary().running < 16; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto s = h.manager().summary();
    std::printf("under load: %llu transfers running\n", static_cast<unsigned long long>(s.running));
    // Three rounds at the same time, so each sees the same load: through the dispatcher as the
    // page calls it; the S3 client alone in this process (its own client, the process's shared
    // transport: what remains without the dispatcher and the registry); and a second process,
    // which shares the server but none of this process's slots, threads or locks.
    std::fflush(stdout);
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> child_argv = {const_cast<char*>(self.c_str()), const_cast<char*>("probe"),
                                     const_cast<char*>(rest[0].c_str()), nullptr};
    pid_t pid = 0;
    const bool spawned = posix_spawn(&pid, self.c_str(), nullptr, nullptr, child_argv.data(), environ) == 0;
    std::thread direct_round([&] {
      S3Handle c = direct_client();
      Latency direct;
      for (int k = 0; k < kBrowseCalls; ++k) {
        double t0 = now_s();
        s3::ListObjectsV2Request req;
        req.bucket = rest[0];
        req.delimiter = "/";
        req.max_keys = 1000;
        auto r = c.client->list_objects_v2(req, {});
        if (!r) die("direct list: " + r.error().display());
        direct.add((now_s() - t0) * 1e3);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      std::printf("under load, the S3 client alone in this process: list_objects_v2 %s\n", direct.text().c_str());
    });
    browse_round(h, rest[0], "under load");
    direct_round.join();
    std::fflush(stdout);
    if (spawned) {
      int status = 0;
      waitpid(pid, &status, 0);
    }
    h.call("cancel_all_transfers", Json::object());
    while (!h.manager().wait_until_idle(std::chrono::milliseconds(500))) {
    }
  } else if (mode == "cancel") {
    if (rest.size() != 3) die("cancel BUCKET PREFIX FOLDER");
    h.set_transfers(1, std::nullopt, std::nullopt);
    std::uint64_t files = 0;
    for (const auto& e : fs::directory_iterator(rest[2])) files += e.is_regular_file() ? 1 : 0;
    auto g = h.state().grants->grant_path(rest[2]);
    if (!g) die("grant: " + g.error().message);
    h.call("enqueue_uploads", {{"profileId", h.profile()},
                               {"bucket", rest[0]},
                               {"prefix", rest[1]},
                               {"paths", Json::array({g->string()})},
                               {"conflict", "overwrite"}});
    for (;;) {
      const auto s = h.manager().summary();
      if (s.planning == 0 && s.queued + s.running + s.completed + s.failed >= files) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto queued = memory_mib();
    const std::uint64_t before = views_sent;
    // The queued ones, as Cancel does for each; the running one holds its slot, so no job ends and
    // none of the cancelled is trimmed before it went out.
    for (;;) {
      const auto page = h.manager().list_views(std::vector<TransferStatus>{TransferStatus::Queued}, 0, 1000);
      if (page.empty()) break;
      for (const auto& v : page) (void)h.manager().cancel_one(v.id);
    }
    const std::uint64_t cancelled = h.manager().summary().cancelled;
    // Every cancelled job goes out once as a view.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (views_sent - before < cancelled && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto after = memory_mib();
    h.call("cancel_all_transfers", Json::object());
    while (!h.manager().wait_until_idle(std::chrono::milliseconds(500))) {
    }
    std::printf("queued %llu uploads: RSS %.0f MiB, peak %.0f MiB\n", static_cast<unsigned long long>(files),
                queued.first, queued.second);
    std::printf("cancelled %llu (%llu views sent): RSS %.0f MiB, peak %.0f MiB\n",
                static_cast<unsigned long long>(cancelled),
                static_cast<unsigned long long>(views_sent - before), after.first, after.second);
  } else if (mode == "probe") {
    if (rest.size() != 1) die("probe BUCKET");
    browse_round(h, rest[0], "under load, from another process");
  } else {
    die("unknown mode " + mode);
  }
  return 0;
}
