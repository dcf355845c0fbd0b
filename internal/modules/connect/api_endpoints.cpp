// The named operations of the device's own endpoints.
#include <fmt/format.h>

#include "internal/base/json_read.h"
#include "internal/base/net/http_client.h"
#include "internal/base/strings.h"
#include "internal/base/textform.h"
#include "internal/modules/connect/api_client.h"

namespace viza::connect {

namespace wire = base::wire;

namespace {

// A body written field by field, so raw JSON members keep their text.
base::Result<JSONBody> Written(base::JSONWriter& w) {
  // A writer failure leaves here as the Result's error, so the callers return it under "marshal
  // body" before any request goes out.
  BASE_ASSIGN_OR_RETURN(std::string text, w.Finish());
  return JSONBody::Raw(std::move(text));
}

// Only loopback hosts may be reached over plain http (local test servers).
bool IsLoopbackHTTP(std::string_view url) {
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  auto at = rest.rfind('@');
  if (at != std::string_view::npos) return false;  // no credentials in the URL
  std::string_view host = rest;
  if (host.starts_with("[")) {
    // Brackets go first because an IPv6 host holds colons itself: "[::1]:8080" gives "[::1]".
    // Without a closing bracket, npos + 1 wraps to 0, the host becomes empty and the comparison
    // below fails.
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  // The comparison is exact on purpose: "localhost.example.com" starts with a loopback name but is
  // a different host.
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

// Runs for the first label URL and again, through the redirect hook, for each redirect target, so
// both obey one rule.
base::Status CheckLabelURL(std::string_view url) {
  std::string lower = base::ToLowerASCII(url.substr(0, 8));
  if (lower.starts_with("https://") || IsLoopbackHTTP(url)) return {};
  return base::Error("only https label URLs are fetched");
}

}  // namespace

// Goes through doPlain, unlike the doAuth calls below. Failures carry the "pair" prefix, and
// FriendlyPairError turns such an error into text for the screen.
base::Result<PairResponse> APIClient::Pair(const base::Context& ctx, const PairRequest& req) {
  PairResponse out;
  BASE_TRY_WRAP(doPlain(ctx, "POST", "/v1/public/viza/pair/", JSONBody(req), &out, "", ""), "pair");
  return out;
}

// Like Pair, this avoids doAuth: the refresh token travels in the body.
base::Result<RefreshTokenResponse> APIClient::RefreshToken(const base::Context& ctx,
                                                           std::string_view deviceID,
                                                           std::string_view refreshToken) {
  RefreshTokenResponse out;
  RefreshTokenRequest req{std::string(deviceID), std::string(refreshToken)};
  BASE_TRY_WRAP(doPlain(ctx, "POST", "/v1/public/viza/token/refresh/", JSONBody(req), &out, "", ""),
                "refresh token");
  return out;
}

// Errors from doAuth are returned without a prefix of their own here, while GetDevice and
// RenameDevice add one.
base::Result<HeartbeatResponse> APIClient::PostHeartbeat(const base::Context& ctx,
                                                         std::string_view appVersion,
                                                         const std::vector<PrinterStatus>& statuses,
                                                         std::string_view diagnosticsJSON) {
  base::JSONWriter w;
  w.BeginObject().Key("app_version").String(appVersion);
  // Optional members are left out rather than sent empty. With no statuses and no diagnostics the
  // body is just {"app_version":"1.2.3"}.
  if (!statuses.empty()) w.Key("printer_statuses").Value(nlohmann::json(statuses));
  // Blank text counts as absent, since a raw blank would leave the key without a value. Raw keeps
  // the number spelling, so 12.50 is not rewritten as 12.5.
  if (!base::TrimASCIISpace(diagnosticsJSON).empty()) w.Key("diagnostics").Raw(diagnosticsJSON);
  w.EndObject();
  auto body = Written(w);
  if (!body.ok()) return base::Wrap(body.error(), "marshal body");
  HeartbeatResponse out;
  BASE_TRY(doAuth(ctx, "POST", "/v1/api/viza/heartbeat/", *body, &out));
  return out;
}

base::Result<VizaDeviceInfo> APIClient::GetDevice(const base::Context& ctx) {
  VizaDeviceInfo out;
  // The default JSONBody makes a request with an empty body.
  BASE_TRY_WRAP(doAuth(ctx, "GET", "/v1/api/viza/device/", JSONBody(), &out), "get device");
  return out;
}

base::Result<VizaDeviceInfo> APIClient::RenameDevice(const base::Context& ctx,
                                                     std::string_view name) {
  VizaDeviceInfo out;
  BASE_TRY_WRAP(doAuth(ctx, "PATCH", "/v1/api/viza/device/",
                       JSONBody(nlohmann::json{{"name", std::string(name)}}), &out),
                "rename device");
  return out;
}

// Asks the cloud where a print job should go. The response may name a route, a target device and a
// job; a "remote" route must bring its job, or the call fails. Failures that arise in this method
// carry the "relay print job" prefix.
base::Result<RelayPrintJobResponse> APIClient::RelayPrintJob(
    const base::Context& ctx, std::string_view idempotencyKey, std::string_view kind,
    std::string_view stationID, std::optional<std::string> orderID, std::string_view payloadJSON,
    std::string_view reprintOf) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("idempotency_key").String(idempotencyKey);
  w.Key("kind").String(kind);
  w.Key("station_id").String(stationID);
  // The key is written even without an order. nullopt becomes null, while an empty string is sent
  // as "", so the two stay distinct for the server.
  w.Key("order_id");
  if (orderID) {
    w.String(*orderID);
  } else {
    w.Null();
  }
  w.Key("payload");
  // Blank payload text becomes null, because the key has already been written and needs a value to
  // keep the body valid JSON.
  if (base::TrimASCIISpace(payloadJSON).empty()) {
    w.Null();
  } else {
    w.Raw(payloadJSON);
  }
  w.Key("reprint_of").String(reprintOf);
  w.EndObject();
  auto body = Written(w);
  if (!body.ok()) return base::Wrap(base::Wrap(body.error(), "marshal body"), "relay print job");

  // Read as a generic value first, so that the raw text of "job" can be handed to ParseCloudJob
  // instead of a re-serialised copy.
  base::JSONValue answer;
  BASE_TRY_WRAP(doAuth(ctx, "POST", "/v1/api/viza/print-jobs/relay/", *body, &answer),
                "relay print job");
  RelayPrintJobResponse out;
  if (answer.IsObject()) {
    // A missing or null route leaves Route at its default; a value of another type, such as a
    // number, is an error.
    if (const base::JSONValue* r = answer.Find("route"); r != nullptr && !r->IsNull()) {
      if (!r->IsString()) {
        return base::Error("relay print job: unmarshal response: route is not text");
      }
      out.Route = r->Text();
    }
    if (const base::JSONValue* t = answer.Find("target_device"); t != nullptr && !t->IsNull()) {
      RelayTargetDevice dev;
      // The lambda passed to DecodeWith has no return value, so the result of DecodeJSON comes out
      // through st. Both need a check: BASE_TRY covers DecodeWith itself, st covers the fields of
      // the device.
      base::Status st;
      BASE_TRY(JSONTarget::DecodeWith(t->Raw(),
                                      [&](const nlohmann::json& j) { st = DecodeJSON(j, dev); }));
      if (!st.ok())
        return base::Wrap(base::Wrap(st.error(), "unmarshal response"), "relay print job");
      out.TargetDevice = std::move(dev);
    }
    if (const base::JSONValue* job = answer.Find("job"); job != nullptr) {
      std::string raw = job->Raw();
      std::string_view trimmed = base::TrimASCIISpace(raw);
      // Works on the member's trimmed text, so "job":  null counts as no job, just like a missing
      // key.
      if (!trimmed.empty() && trimmed != "null") {
        auto parsed = print::ParseCloudJob(raw);
        if (!parsed.ok()) return base::Wrap(parsed.error(), "relay print job");
        out.Job = std::move(parsed).value();
      }
    }
  } else if (!answer.IsNull()) {
    // A null answer is let through as an empty response, whereas an array, a string or a number is
    // refused.
    return base::Error("relay print job: unmarshal response: answer is not an object");
  }
  // Holds the promise that a caller seeing "remote" can use Job without a further check. Other
  // routes, such as "local", may come without one.
  if (out.Route == "remote" && !out.Job) {
    return base::Error("relay print job: remote route without a job");
  }
  return out;
}

base::Result<RegisterPrinterResponse> APIClient::RegisterPrinter(
    const base::Context& ctx, const RegisterPrinterRequest& reg) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("name").String(reg.Name);
  w.Key("address").String(reg.Address);
  w.Key("driver").String(reg.Driver);
  w.Key("printer_type").String(reg.PrinterType);
  w.Key("connection").String(reg.Connection);
  // Capabilities arrive as JSON text. Blank text drops the key altogether, while the five plain
  // fields are sent even when empty.
  if (!base::TrimASCIISpace(reg.Capabilities).empty()) w.Key("capabilities").Raw(reg.Capabilities);
  w.EndObject();
  auto body = Written(w);
  if (!body.ok()) return base::Wrap(body.error(), "marshal body");
  RegisterPrinterResponse out;
  BASE_TRY(doAuth(ctx, "POST", "/v1/api/viza/printers/register/", *body, &out));
  return out;
}

// Returns the server's "updated" count, or -1 when the answer has no such member. That keeps "not
// told" apart from a true 0: {} gives -1 and {"updated":0} gives 0.
base::Result<int64_t> APIClient::PostPrinterStatuses(const base::Context& ctx,
                                                     const std::vector<PrinterStatus>& statuses) {
  int64_t updated = -1;
  // The target writes into a local by reference, so it must not outlive this call.
  JSONTarget target = JSONTarget::Func([&](std::string_view body) -> base::Status {
    BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(body));
    if (!j.is_object()) return base::Error("answer is not an object");
    return wire::ReadInt(j, "updated", updated);
  });
  BASE_TRY(doAuth(ctx, "POST", "/v1/api/viza/printers/status/",
                  JSONBody(nlohmann::json{{"statuses", statuses}}), target));
  return updated;
}

base::Result<std::vector<std::string>> APIClient::ListPrinterIDs(const base::Context& ctx) {
  std::vector<std::string> ids;
  JSONTarget target = JSONTarget::Func([&](std::string_view body) -> base::Status {
    BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(body));
    // A null answer means no printers and gives an empty list, not an error.
    if (j.is_null()) return {};
    if (!j.is_array()) {
      return base::Error(
          fmt::format("json: cannot unmarshal {} into value of type []printer", wire::KindName(j)));
    }
    for (const nlohmann::json& e : j) {
      BASE_TRY(wire::CheckObject(e, "printer"));
      // The slot is added first and filled in place. Ids may come as numbers or text:
      // [{"id":9},{"id":"p-2"}] gives "9" and "p-2". If one entry is bad the whole call fails, so
      // a partial list does not reach the caller.
      BASE_TRY(ReadFlexID(e, "id", ids.emplace_back()));
    }
    return {};
  });
  BASE_TRY(doAuth(ctx, "GET", "/v1/api/viza/printers/", JSONBody(), target));
  return ids;
}

base::Status APIClient::SyncReceiptJobDirect(const base::Context& ctx,
                                             const SyncReceiptJobRequest& req) {
  base::JSONWriter w;
  w.BeginObject();
  w.Key("idempotency_key").String(req.IdempotencyKey);
  w.Key("kind").String(req.Kind);
  w.Key("payload");
  // As in RelayPrintJob, the payload key stays and a blank payload becomes null.
  if (base::TrimASCIISpace(req.Payload).empty()) {
    w.Null();
  } else {
    w.Raw(req.Payload);
  }
  // The printer and station ids are dropped when empty, so the server sees a missing key and not
  // an empty id.
  if (!req.PrinterID.empty()) w.Key("printer_id").String(req.PrinterID);
  if (!req.StationID.empty()) w.Key("station_id").String(req.StationID);
  w.Key("printed_at").String(req.PrintedAt);
  w.EndObject();
  auto body = Written(w);
  if (!body.ok()) return base::Wrap(body.error(), "marshal body");
  // The empty target asks for nothing from the answer; the caller learns just whether the call
  // succeeded.
  return doAuth(ctx, "POST", "/v1/api/viza/jobs/sync-receipt/", *body, JSONTarget());
}

// Tries a GET with the device's credentials, then once more with the signed-in user's. Both tries
// decode into the same target, which is why the caller must supply a reset for whatever that
// target fills.
base::Status APIClient::deviceThenStaff(const base::Context& ctx, std::string_view path,
                                        std::string_view what, const JSONTarget& out,
                                        const std::function<void()>& reset) {
  base::Status first = doAuth(ctx, "GET", path, JSONBody(), out);
  if (first.ok()) return first;
  // Only a refused credential is worth a second try. Any other failure, such as a 500 or a lost
  // connection, is returned at once under the name in what.
  if (!IsAPIStatus(first.error(), 401) && !IsAPIStatus(first.error(), 403)) {
    return base::Wrap(first.error(), what);
  }
  // The dereference relies on the check above: an error that matched 401 or 403 is an APIError, so
  // the pointer is not null.
  logger_.Debug(fmt::format("VizaBearer auth failed for {}, falling back to user session", what),
                {{"status", AsAPIError(first.error())->StatusCode}});
  // Clears what the first try may have left, so that the second answer is not mixed with it.
  reset();
  base::Status second = doUserAuthWith(ctx, "GET", path, JSONBody(), out, {});
  if (second.ok()) return second;
  // The device's error stays the wrapped one, and the text names both: "operating hours (both auth
  // methods failed): viza=no device, user=no staff".
  return base::WrapWithText(first.error(),
                            fmt::format("{} (both auth methods failed): viza={}, user={}", what,
                                        first.error().Message(), second.error().Message()));
}

// An empty optional means that the server answered null for this store; a failed call is an error
// instead.
base::Result<std::optional<OperatingHours>> APIClient::GetOperatingHours(const base::Context& ctx,
                                                                         std::string_view storeID) {
  std::optional<OperatingHours> hours;
  JSONTarget target = JSONTarget::Func([&](std::string_view body) -> base::Status {
    BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(body));
    hours.reset();
    if (j.is_null()) return {};
    // Decodes in place into a fresh value. If that fails, the half-filled hours are discarded with
    // the error return.
    return DecodeJSON(j, hours.emplace());
  });
  // Escaped as a segment: an id is never allowed to change the path.
  std::string path = fmt::format("/v1/api/operating-hours/{}/", base::PathEscape(storeID));
  BASE_TRY(deviceThenStaff(ctx, path, "operating hours", target, [&] { hours.reset(); }));
  return hours;
}

base::Result<int64_t> APIClient::GetIncomingOrderCount(const base::Context& ctx,
                                                       std::string_view storeID) {
  int64_t count = 0;
  JSONTarget target = JSONTarget::Func([&](std::string_view body) -> base::Status {
    BASE_ASSIGN_OR_RETURN(nlohmann::json j, base::ParseJSON(body));
    // Null is accepted beside an object, while a list or a bare number is refused.
    if (!j.is_object() && !j.is_null()) return base::Error("answer is not an object");
    return wire::ReadInt(j, "count", count);
  });
  std::string path =
      fmt::format("/v1/api/stores/incoming-orders/{}/count/", base::PathEscape(storeID));
  // The reset puts the count back to its starting 0 before the staff try.
  BASE_TRY(deviceThenStaff(ctx, path, "incoming orders count", target, [&] { count = 0; }));
  return count;
}

base::Result<std::vector<ShippingLabelListItem>> APIClient::GetShippingLabels(
    const base::Context& ctx, std::string_view since) {
  std::string path = "/v1/api/viza/shipping/labels/";
  // Escaping matters for a time with an offset: the '+' in "+02:00" must go out as %2B, as query
  // parsers commonly read a bare '+' as a space.
  if (!since.empty()) path += "?since=" + base::QueryEscape(since);
  std::vector<ShippingLabelListItem> out;
  BASE_TRY_WRAP(doAuth(ctx, "GET", path, JSONBody(), &out), "get shipping labels");
  return out;
}

base::Result<ShippingLabelOut> APIClient::GetShippingLabel(const base::Context& ctx,
                                                           std::string_view shipmentPublicID) {
  // Escaped as one path segment: "sh/1 x?" becomes "sh%2F1%20x%3F", so the slash adds no level and
  // the '?' starts no query.
  std::string path =
      fmt::format("/v1/api/viza/shipping/labels/{}/", base::PathEscape(shipmentPublicID));
  ShippingLabelOut out;
  BASE_TRY_WRAP(doAuth(ctx, "GET", path, JSONBody(), &out), "get shipping label");
  return out;
}

// Downloads a label from a URL that may lie outside the cloud. It uses a client of its own and
// sets no Authorization header, so the device's token is not sent to the label host.
base::Result<std::string> APIClient::FetchLabelFile(const base::Context& ctx,
                                                    std::string_view url) {
  if (url.empty()) return base::Error("fetch label file: empty URL");
  BASE_TRY_WRAP(CheckLabelURL(url), "fetch label file: build request");
  // One 30-second limit covers the whole Do call, redirects included. It derives from ctx, so a
  // caller's own cancellation still applies.
  auto [fctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(30));

  // Redirects are followed here, each target checked like the first URL;
  // the client's own HTTP client may follow none of its own.
  base::HttpClientOptions opts = httpClient_->Options();
  // opts is a local copy, so the size limit and the hook leave the shared client as it was.
  opts.maxBodyBytes = kMaxLabelFileBytes;
  opts.redirectHook = [](const base::HttpRequest& next, const base::HttpResponse&) {
    return CheckLabelURL(next.url);
  };
  base::HttpClient client(opts);

  base::HttpRequest req;
  req.method = "GET";
  req.url = std::string(url);
  req.headers.Set("User-Agent", "BriskoViza/" + appVersion_);
  auto resp = client.Do(fctx, req);
  // Do has returned and the body is read from resp, so the timeout is released before the branches
  // below return.
  cancel();
  if (!resp.ok()) {
    // Size overruns get their own text naming the limit; other transport errors keep the plain
    // prefix.
    if (base::Is(resp.error(), base::kResponseTooLarge)) {
      return base::Wrap(resp.error(), fmt::format("fetch label file: read body: limit {} bytes",
                                                  kMaxLabelFileBytes));
    }
    return base::Wrap(resp.error(), "fetch label file");
  }
  // A status of 400 or more is an error here, so an error page is not handed on as a label.
  if (resp->status >= 400) {
    return base::Error(fmt::format("fetch label file: unexpected status {}", resp->status));
  }
  return std::move(resp->body);
}

std::string FriendlyPairError(const base::Error& err) {
  const APIError* api = AsAPIError(err);
  // No APIError in the chain is taken to mean that no answer came from the server, hence the
  // advice about the connection.
  if (api == nullptr) {
    return "Couldn't reach Brisko. Check this device's internet connection and try again.";
  }
  switch (api->StatusCode) {
    case 400:
      return "That code didn't work. Pairing codes are single-use and expire after 10 minutes — "
             "generate a fresh one in Brisko Vuzur (Devices → Viza Devices → Pair New Device) "
             "and try again.";
    case 409:
      return "This device is already paired to a store. Unpair it first, or revoke it from "
             "Brisko Vuzur, before pairing again.";
    case 429:
      return "Too many pairing attempts. Wait a minute, then try again with a fresh code from "
             "Brisko Vuzur.";
    default:
      break;
  }
  // Checked after the switch because it is a range. What remains, for example a 403, shows the
  // API's own error text.
  if (api->StatusCode >= 500)
    return "Brisko is temporarily unavailable. Please try again in a moment.";
  return "Pairing failed: " + api->Error();
}

std::string FriendlyPairError(const base::Status& err) {
  // Success gives an empty string, so a caller can show the result without testing the status
  // first.
  if (err.ok()) return "";
  return FriendlyPairError(err.error());
}

}  // namespace viza::connect
