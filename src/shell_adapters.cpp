/*
 * Carries the command layer's dialog, theme, event, reply and channel calls over to the desktop
 * shell. The dialog methods share one path: the calling thread makes a one-shot channel, posts a
 * closure through run_on_main, then blocks in recv() until the shell's callback sends the answer.
 * They are therefore meant for a worker thread, so that the main thread stays free to run the
 * dialog. The other adapters forward on the caller's thread and at most convert values.
 */
#include "shell_adapters.hpp"

#include "platform/runtime/oneshot.hpp"

namespace ostrel {

using commands::Channel;
using commands::ChannelFactory;
using commands::dialog_closed_error;
using commands::DialogEntry;
using commands::DialogFilter;
using commands::into_local_path;
using commands::into_local_paths;
using commands::Responder;

using core::fail;
using core::json_dump;
using core::Result;
using core::Status;

namespace {

// Keeps order and count: an entry without a local path still yields one output entry, with path
// left at its default and url filled in.
std::vector<DialogEntry> entries_of(const std::vector<shell::DialogEntry>& in) {
  std::vector<DialogEntry> out;
  for (const auto& e : in) {
    DialogEntry d;
    if (e.path) d.path = std::filesystem::path(*e.path);
    d.url = e.uri;
    out.push_back(std::move(d));
  }
  return out;
}

std::pair<std::string, std::vector<std::string>> filter_of(const DialogFilter& f) { return {f.name, f.extensions}; }

// Shares ownership of the shell's reply, so the reply lives at least as long as this responder.
class ReplyResponder final : public Responder {
 public:
  explicit ReplyResponder(std::shared_ptr<shell::Reply> r) : r_(std::move(r)) {}
  void resolve_json(std::string json_text) override { r_->resolve_json(std::move(json_text)); }
  void resolve_bytes(std::vector<std::uint8_t> bytes) override { r_->resolve_bytes(std::move(bytes)); }
  void reject_json(std::string json_text) override { r_->reject_json(std::move(json_text)); }
  void reject_text(std::string text) override { r_->reject_text(std::move(text)); }

 private:
  std::shared_ptr<shell::Reply> r_;
};

class PageChannelAdapter final : public Channel {
 public:
  explicit PageChannelAdapter(std::shared_ptr<shell::PageChannel> c) : c_(std::move(c)) {}
  void send(const Json& message) override { c_->send(json_dump(message)); }
  void close() override { c_->close(); }

 private:
  std::shared_ptr<shell::PageChannel> c_;
};

}  // namespace

// The check matters because calling an empty std::function throws std::bad_function_call.
std::string GtkDialogs::start() const { return start_folder_ ? start_folder_().string() : std::string(); }

Result<std::vector<std::filesystem::path>> GtkDialogs::pick_folders(const std::string& title, bool multiple) {
  using Out = std::optional<std::vector<shell::DialogEntry>>;
  auto [tx, rx] = make_oneshot<Out>();
  // Held by shared_ptr so that the outer closure and the callback inside it can both own the
  // sender and stay copyable.
  auto sender = std::make_shared<OneShotSender<Out>>(std::move(tx));
  // start() is evaluated in the capture list, so the folder function runs on the calling thread
  // before the closure is posted. The captured this is a plain pointer, so this object must
  // outlive the closure.
  app_.run_on_main([this, title, multiple, start = start(), sender] {
    app_.pick_folders(title, multiple, start, [sender](Out v) { sender->send(std::move(v)); });
  });
  auto got = rx.recv();
  // Absence has two levels: an empty got means no answer arrived, which is an error; a received
  // std::nullopt means nothing was picked, which succeeds with an empty list.
  if (!got) return fail(dialog_closed_error());
  if (!*got) return std::vector<std::filesystem::path>{};
  return into_local_paths(entries_of(**got));
}

Result<std::vector<std::filesystem::path>> GtkDialogs::pick_paths(const std::string& title,
                                                                  const std::vector<DialogFilter>& filters) {
  using Out = std::optional<std::vector<shell::DialogEntry>>;
  auto [tx, rx] = make_oneshot<Out>();
  auto sender = std::make_shared<OneShotSender<Out>>(std::move(tx));
  std::vector<std::pair<std::string, std::vector<std::string>>> fs;
  for (const auto& f : filters) fs.push_back(filter_of(f));
  app_.run_on_main([this, title, fs, start = start(), sender] {
    app_.pick_files(title, fs, start, [sender](Out v) { sender->send(std::move(v)); });
  });
  auto got = rx.recv();
  if (!got) return fail(dialog_closed_error());
  if (!*got) return std::vector<std::filesystem::path>{};
  return into_local_paths(entries_of(**got));
}

Result<std::optional<std::filesystem::path>> GtkDialogs::save_file(const std::string& title,
                                                                   const std::string& suggested_name,
                                                                   const DialogFilter& filter) {
  using Out = std::optional<shell::DialogEntry>;
  auto [tx, rx] = make_oneshot<Out>();
  auto sender = std::make_shared<OneShotSender<Out>>(std::move(tx));
  auto f = filter_of(filter);
  app_.run_on_main([this, title, suggested_name, f, start = start(), sender] {
    app_.save_file(title, suggested_name, f, start, [sender](Out v) { sender->send(std::move(v)); });
  });
  auto got = rx.recv();
  if (!got) return fail(dialog_closed_error());
  if (!*got) return std::optional<std::filesystem::path>{};
  // Wrapping the single entry in a one-element vector reuses entries_of and makes front() valid.
  // TRY returns a failed path conversion to the caller.
  auto entries = entries_of({**got});
  return std::optional<std::filesystem::path>(TRY(into_local_path(entries.front())));
}

bool GtkDialogs::confirm(const std::string& title, const std::string& message, const std::string& confirm_label,
                         const std::string& cancel_label) {
  auto [tx, rx] = make_oneshot<bool>();
  auto sender = std::make_shared<OneShotSender<bool>>(std::move(tx));
  app_.run_on_main([this, title, message, confirm_label, cancel_label, sender] {
    app_.confirm(title, message, confirm_label, cancel_label, [sender](bool v) { sender->send(v); });
  });
  // A missing answer counts as false, the same as a refusal.
  return rx.recv().value_or(false);
}

void GtkShellServices::apply_theme(std::string_view theme) {
  // Matching is exact and case-sensitive: "dark" gives Dark, while "Dark" or an unknown name falls
  // through to System.
  shell::Theme t = theme == "dark" ? shell::Theme::Dark : theme == "light" ? shell::Theme::Light : shell::Theme::System;
  app_.set_theme(t);
}

void GtkShellServices::emit(std::string_view event, const Json& payload) { app_.emit(event, payload); }

std::shared_ptr<Responder> make_responder(std::shared_ptr<shell::Reply> reply) {
  return std::make_shared<ReplyResponder>(std::move(reply));
}

ChannelFactory make_channel_factory(std::function<std::shared_ptr<shell::PageChannel>(const shell::Json&)> open) {
  // The factory yields null when open is unset or returns no channel, so callers must test the
  // result before using it.
  return [open = std::move(open)](const Json& value) -> std::shared_ptr<Channel> {
    auto c = open ? open(value) : nullptr;
    if (!c) return nullptr;
    return std::make_shared<PageChannelAdapter>(std::move(c));
  };
}

}  // namespace ostrel
