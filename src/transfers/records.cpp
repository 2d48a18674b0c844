/*
 * Builds the JSON for transfer records, queue counters, planning notices and the event that
 * bundles them, along with the shapes that describe those records. The event's writer passes its
 * views, summary and notices through their own codecs, and the event's shape nests the same
 * records in the same way. A shape and its writer are tied only by hand: key names, their order
 * and the choice between a null and a left-out key must be changed in both. A failure travels as
 * one shared error record, whether inside a transfer or inside a notice. No state is kept between
 * calls.
 */
#include "transfers/records.hpp"

#include <cmath>

#include "core/logging.hpp"
#include "platform/base/utf8.hpp"

namespace ostrel::transfers {

using core::AppError;
using core::error_code_wire_name;
using core::log_warn;

namespace {

// Replaces every text in `v` that is not valid UTF-8 by its lossy form; true when one was.
bool make_texts_valid(Json& v) {
  bool changed = false;
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (!utf8_valid(s)) {
      // `s` refers to the string inside the JSON value, so the assignment repairs the record in
      // place.
      s = utf8_lossy(s);
      changed = true;
    }
  } else if (v.is_structured()) {
    // `|=` does not short-circuit, so the walk goes on after the first bad text; with `||` the
    // later ones would stay as they were. Iterating an object visits its values only, so key names
    // are not checked. The recursion also reaches the nested error object with its message and
    // detail.
    for (auto& member : v) changed |= make_texts_valid(member);
  }
  return changed;
}

}  // namespace

// Optional here means that the key may be missing, which is how app_error_record treats an absent
// detail. The transfer record marks its absent fields nullable instead and keeps their keys.
Json app_error_record_shape() {
  // The code is one of the wire names of ErrorCode.
  return shape::record("AppError", {{"code", "string"},
                                    {"message", "string"},
                                    {"detail", shape::optional("string")},
                                    {"retryable", "boolean"}});
}

// The code goes out as its wire name, so the JSON does not depend on the enum's numeric values. An
// error without a detail gives an object of three keys, not one with a null.
Json app_error_record(const AppError& e) {
  Json o = Json::object();
  o["code"] = std::string(error_code_wire_name(e.code));
  o["message"] = e.message;
  if (e.detail) o["detail"] = *e.detail;
  o["retryable"] = e.retryable;
  return o;
}

}  // namespace ostrel::transfers

namespace ostrel {

using core::log_warn;
using transfers::app_error_record;
using transfers::make_texts_valid;
using transfers::TransferEvent;
using transfers::TransferNotice;
using transfers::TransferSummary;
using transfers::TransferView;

// The keys stand in the order in which JsonCodec<TransferView>::write assigns them. A field that
// is optional in the struct must be nullable here, because the writer puts a null in its place.
Json JsonShape<TransferView>::shape() {
  const Json text = shape::nullable("string");
  return shape::record("TransferView", {{"id", "uuid"},
                                        {"batchId", shape::nullable("uuid")},
                                        {"kind", json_shape<TransferKind>()},
                                        {"status", json_shape<TransferStatus>()},
                                        {"profileId", "uuid"},
                                        {"bucket", "string"},
                                        {"name", "string"},
                                        {"key", "string"},
                                        {"destination", "string"},
                                        {"source", text},
                                        {"bytesTotal", "integer"},
                                        {"bytesDone", "integer"},
                                        {"itemsTotal", "integer"},
                                        {"itemsDone", "integer"},
                                        {"speedBps", "number"},
                                        {"etaSecs", shape::nullable("number")},
                                        {"attempt", "integer"},
                                        {"multipart", "boolean"},
                                        {"error", shape::nullable(transfers::app_error_record_shape())},
                                        {"message", text},
                                        {"createdAt", "time"},
                                        {"startedAt", shape::nullable("time")},
                                        {"finishedAt", shape::nullable("time")}});
}

Json JsonShape<TransferSummary>::shape() {
  return shape::record("TransferSummary", {{"queued", "integer"},
                                           {"running", "integer"},
                                           {"completed", "integer"},
                                           {"failed", "integer"},
                                           {"cancelled", "integer"},
                                           {"skipped", "integer"},
                                           {"queuedBytes", "integer"},
                                           {"activeBytesTotal", "integer"},
                                           {"activeBytesDone", "integer"},
                                           {"speedBps", "number"},
                                           {"planning", "integer"},
                                           {"batchDone", "integer"},
                                           {"batchBytesDone", "integer"},
                                           {"failedDropped", "integer"}});
}

Json JsonShape<TransferEvent>::shape() {
  // A notice has a codec but no shape of its own, so its record is spelled out here and has to
  // follow JsonCodec<TransferNotice>::write.
  const Json notice = shape::record(
      "TransferNotice", {{"batchId", "uuid"}, {"profileId", "uuid"}, {"error", transfers::app_error_record_shape()}});
  return shape::record("TransferEvent", {{"seq", "integer"},
                                         {"changed", shape::array(json_shape<TransferView>())},
                                         {"removed", shape::array("uuid")},
                                         {"summary", json_shape<TransferSummary>()},
                                         {"notices", shape::array(notice)}});
}

Json JsonCodec<TransferView>::write(const TransferView& v) {
  Json o = Json::object();
  o["id"] = v.id.to_string();
  // Both arms are Json, so a missing batch becomes a null under a key that is still present.
  o["batchId"] = v.batch_id ? Json(v.batch_id->to_string()) : Json(nullptr);
  o["kind"] = std::string(to_string(v.kind));
  o["status"] = std::string(to_string(v.status));
  o["profileId"] = v.profile_id.to_string();
  o["bucket"] = v.bucket;
  o["name"] = v.name;
  o["key"] = v.key;
  o["destination"] = v.destination;
  o["source"] = json_write(v.source);
  o["bytesTotal"] = v.bytes_total;
  o["bytesDone"] = v.bytes_done;
  o["itemsTotal"] = v.items_total;
  o["itemsDone"] = v.items_done;
  // JSON has no form for infinity or NaN, and the shape promises a plain number here, so such a
  // speed is written as 0.
  o["speedBps"] = std::isfinite(v.speed_bps) ? v.speed_bps : 0.0;
  // The condition covers the whole `&&`: a missing estimate and an infinite one both become null,
  // while 12.5 is written as 12.5. The finite check comes second because it reads the optional's
  // value.
  o["etaSecs"] = v.eta_secs && std::isfinite(*v.eta_secs) ? Json(*v.eta_secs) : Json(nullptr);
  o["attempt"] = v.attempt;
  o["multipart"] = v.multipart;
  o["error"] = v.error ? app_error_record(*v.error) : Json(nullptr);
  o["message"] = json_write(v.message);
  o["createdAt"] = format_rfc3339(v.created_at);
  o["startedAt"] = json_write(v.started_at);
  o["finishedAt"] = json_write(v.finished_at);
  // A text that cannot be written as it is (a name from a key or a local path) never fails the
  // list or event that carries this record: it is written lossily.
  if (make_texts_valid(o)) {
    // By now the record is already repaired, so this only leaves a trace. It names the transfer by
    // its id, which is plain ASCII, and keeps the bad text out of the log. The warning comes again
    // each time the same transfer is written.
    log_warn("ostrel_lib::transfers::records", "a transfer record held text that is not valid UTF-8",
             {{"id", v.id.to_string()}});
  }
  return o;
}

Json JsonCodec<TransferSummary>::write(const TransferSummary& v) {
  Json o = Json::object();
  o["queued"] = v.queued;
  o["running"] = v.running;
  o["completed"] = v.completed;
  o["failed"] = v.failed;
  o["cancelled"] = v.cancelled;
  o["skipped"] = v.skipped;
  o["queuedBytes"] = v.queued_bytes;
  o["activeBytesTotal"] = v.active_bytes_total;
  o["activeBytesDone"] = v.active_bytes_done;
  // Same rule as in the transfer record: the speed is the one floating-point field here, so it
  // alone needs the finite check.
  o["speedBps"] = std::isfinite(v.speed_bps) ? v.speed_bps : 0.0;
  o["planning"] = v.planning;
  o["batchDone"] = v.batch_done;
  o["batchBytesDone"] = v.batch_bytes_done;
  o["failedDropped"] = v.failed_dropped;
  return o;
}

Json JsonCodec<TransferNotice>::write(const TransferNotice& v) {
  Json o = Json::object();
  o["batchId"] = v.batch_id.to_string();
  o["profileId"] = v.profile_id.to_string();
  o["error"] = app_error_record(v.error);
  return o;
}

Json JsonCodec<TransferEvent>::write(const TransferEvent& v) {
  Json o = Json::object();
  o["seq"] = v.seq;
  // Starting from Json::array() makes an empty list come out as [], as the shape promises; a
  // default Json would be null. The same holds for the two lists below.
  Json changed = Json::array();
  // Each view is repaired inside its own codec, so one with bad text is logged under its own id
  // and the others go out unchanged.
  for (const auto& view : v.changed) changed.push_back(json_write(view));
  o["changed"] = std::move(changed);
  Json removed = Json::array();
  for (const auto& id : v.removed) removed.push_back(id.to_string());
  o["removed"] = std::move(removed);
  o["summary"] = json_write(v.summary);
  Json notices = Json::array();
  for (const auto& n : v.notices) notices.push_back(json_write(n));
  o["notices"] = std::move(notices);
  return o;
}

}  // namespace ostrel
