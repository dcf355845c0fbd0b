#include "internal/localapi/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "internal/base/json.h"
#include "internal/base/money.h"
#include "internal/base/strings.h"
#include "internal/config/deployment.h"
#include "internal/modules/connect/stations.h"
#include "internal/modules/connect/ws_client.h"
#include "internal/modules/print/printer.h"
#include "internal/modules/print/receipt_jobs.h"
#include "internal/modules/print/receipt_spooler.h"
#include "internal/modules/print/render/money.h"
#include "internal/modules/scale/module.h"
#include "internal/store/store.h"

namespace viza::localapi {

namespace {

constexpr std::string_view kSpoolerMissing = "receipt spooler not available";

// Compact output with invalid UTF-8 replaced. The library's default is to throw on bad bytes, so
// one badly encoded printer name or error text would otherwise turn the whole answer into a 500.
std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// One JSON document and a line feed.
void writeJSON(base::Response& res, int status, const nlohmann::ordered_json& body) {
  res.JSON(status, Dump(body) + "\n");
}

void writeError(base::Response& res, int status, std::string_view msg) {
  writeJSON(res, status, nlohmann::ordered_json{{"error", msg}});
}

// Used by the job event route, whose errors are plain text and not JSON.
void writePlain(base::Response& res, int status, std::string_view msg) {
  res.Text(status, fmt::format("{}\n", msg));
}

// The keys keep the order of insertion. "error" is left out when it is absent or empty, so a
// client can take its presence as a real message.
nlohmann::ordered_json JobStatusJSON(const print::ReceiptJob& job) {
  nlohmann::ordered_json j;
  j["id"] = job.ID;
  j["status"] = job.Status;
  if (job.LastError.has_value() && !job.LastError->empty()) j["error"] = *job.LastError;
  j["attempts"] = job.Attempts;
  return j;
}

// A missing member and a null both read as "". Any other type is an error that names the key, such
// as "printer_id: expected a string, got 5".
base::Result<std::string> TextMember(const nlohmann::json& obj, std::string_view key) {
  const nlohmann::json* v = base::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) {
    return base::Error(fmt::format("{}: expected a string, got {}", key, v->dump()));
  }
  return v->get<std::string>();
}

}  // namespace

// Turns the body into a request and checks types only. A missing or null payload leaves the
// default one in place; whether the receipt is acceptable, and whether a key was given, is settled
// in handlePrintReceipt.
base::Result<PrintReceiptRequest> DecodePrintReceipt(std::string_view body) {
  BASE_ASSIGN_OR_RETURN(nlohmann::json doc, base::ParseJSON(body));
  if (!doc.is_object()) return base::Error("expected an object, got " + doc.dump());
  PrintReceiptRequest r;
  if (const nlohmann::json* p = base::FindMember(doc, "payload"); p != nullptr && !p->is_null()) {
    // The payload decoder takes text, so the parsed member is written out again for it.
    auto payload = print::UnmarshalReceiptPayload(p->dump());
    if (!payload.ok()) return base::Wrap(payload.error(), "payload");
    r.Payload = std::move(payload).value();
  }
  BASE_ASSIGN_OR_RETURN(r.StationID, TextMember(doc, "station_id"));
  BASE_ASSIGN_OR_RETURN(r.PrinterID, TextMember(doc, "printer_id"));
  BASE_ASSIGN_OR_RETURN(r.IdempotencyKey, TextMember(doc, "idempotency_key"));
  if (const nlohmann::json* c = base::FindMember(doc, "copies"); c != nullptr && !c->is_null()) {
    if (!c->is_number_integer()) {
      return base::Error("copies: expected an integer, got " + c->dump());
    }
    // Read as 64 bits and clamped before narrowing: 250 and 5000000000 both become 100, and -3
    // becomes 0. A fraction such as 2.5 was refused above, and an absent value keeps the struct's
    // default.
    int64_t n = c->get<int64_t>();
    r.Copies = n > 100 ? 100 : (n < 0 ? 0 : static_cast<int>(n));
  }
  return r;
}

namespace {

// Any panic in a handler becomes an empty 500; the server goes on.
base::Middleware Recover() {
  return [](base::HTTPHandler next) -> base::HTTPHandler {
    return [next = std::move(next)](base::Request& req, base::Response& res) {
      auto answer500 = [&res](std::string_view what) {
        // A string_view need not end in a zero byte, so its length is passed along with the
        // pointer.
        std::fprintf(stderr, "local API: panic in handler: %.*s\n", static_cast<int>(what.size()),
                     what.data());
        // Once the response is committed or the connection upgraded, the status can no longer be
        // changed; the fault is just reported on stderr.
        if (res.Upgraded() || res.Committed()) return;
        // Drops whatever the handler had prepared, so half an answer does not go out with the 500.
        res.Reset();
        res.SetStatus(500);
      };
      try {
        next(req, res);
      } catch (const std::exception& e) {
        answer500(e.what());
      } catch (...) {
        answer500("unknown exception");
      }
    };
  };
}

base::Middleware DefaultJSONContentType() {
  return [](base::HTTPHandler next) -> base::HTTPHandler {
    return [next = std::move(next)](base::Request& req, base::Response& res) {
      // Set before the handler runs, so a handler that sets another type afterwards wins.
      res.Header().Set("Content-Type", "application/json");
      next(req, res);
    };
  };
}

// Only our loopback names, with no port or the one we are bound to, so that a
// page reaching us under another name (DNS rebinding) is refused.
base::Middleware HostCheck(std::shared_ptr<std::atomic<int>> port) {
  return [port](base::HTTPHandler next) -> base::HTTPHandler {
    return [port, next = std::move(next)](base::Request& req, base::Response& res) {
      const std::string* host = nullptr;
      int hosts = 0;
      for (const auto& [name, value] : req.Header.Fields()) {
        if (!base::EqualFoldASCII(name, "Host")) continue;
        ++hosts;
        host = &value;
      }
      // Exactly one Host header is accepted; none or several are refused, as it would be unclear
      // which one counts. Testing the count first also keeps the null pointer from being read when
      // there was no header.
      if (hosts != 1 || !LoopbackHostWithPort(*host, port->load())) {
        writeError(res, 403, "host not allowed");
        return;
      }
      next(req, res);
    };
  };
}

// Refused origins get our error body instead of the CORS layer's own.
base::Middleware OriginGate(base::CORSOptions opts) {
  base::Middleware cors = base::CORS(opts);
  return [cors, opts](base::HTTPHandler next) -> base::HTTPHandler {
    // The CORS layer is wrapped around next once, when the chain is built, and not for each
    // request.
    base::HTTPHandler inner = cors(next);
    return [inner, opts](base::Request& req, base::Response& res) {
      // A request without an Origin header, such as one from a program that is not a browser, is
      // not judged here and goes on to the inner layer.
      if (req.Header.Has("Origin") && !base::OriginAllowed(opts, req)) {
        writeError(res, 403, "origin not allowed");
        return;
      }
      inner(req, res);
    };
  };
}

}  // namespace

Config DefaultConfig() {
  Config c;
  // The platform's web back office and any of its subdomains: the one
  // deployment value the duties screen's links use too.
  const std::string_view office = config::kBackOfficeOrigin;
  c.AllowedOrigins = {"http://localhost:*", std::string(office)};
  if (const size_t at = office.find("://"); at != std::string_view::npos) {
    c.AllowedOrigins.push_back(
        fmt::format("{}*.{}", office.substr(0, at + 3), office.substr(at + 3)));
  }
  return c;
}

int IOThreads() {
  // hardware_concurrency may return 0 when the count is unknown; the clamp then raises the result
  // to kMinIOThreads.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(cores / 2, kMinIOThreads, kMaxIOThreads);
}

// No value means the name is not one of ours, and an empty one means it came without a port. Ports
// are compared as text: with 8080 bound, "8080" passes and "08080" does not. While the port is 0,
// a host that names a port is refused.
bool LoopbackHostWithPort(std::string_view host, int port) {
  std::optional<std::string_view> given = base::LoopbackHostPort(host);
  if (!given) return false;
  return given->empty() || (port > 0 && *given == std::to_string(port));
}

// Ends a job's event stream. A status not listed here counts as still moving, so a new final
// status has to be added or its streams stay open until the client leaves or the deadline passes.
bool TerminalJobStatus(std::string_view status) {
  // A cancelled job never prints; keeping its stream open would only hold a
  // thread until the deadline.
  return status == print::kReceiptPrinted || status == print::kReceiptFailed ||
         status == print::kReceiptSkipped || status == print::kReceiptSynced ||
         status == print::kReceiptCancelled;
}

// Members are initialised in the order the class declares them, so appVersion_ must be declared
// ahead of versionJSON_, and cfg_ ahead of hostPort_. versionJSON_ holds the version already
// quoted and escaped, for handleHealth to insert as it is.
Server::Server(Services services, base::Logger logger, std::string appVersion, Config cfg)
    : svc_(services),
      cfg_(std::move(cfg)),
      logger_(std::move(logger)),
      appVersion_(std::move(appVersion)),
      versionJSON_(Dump(appVersion_)),
      hostPort_(std::make_shared<std::atomic<int>>(cfg_.Port)) {
  router_ = buildRouter();
}

// The routes hold this, so the HTTP server has to be stopped before the members they use are
// destroyed.
Server::~Server() {
  if (httpServer_ != nullptr) {
    base::Status st = Stop(base::Background());
    if (!st.ok()) logger_.Error("local API server stop failed", {{"error", st.error()}});
  }
}

std::unique_ptr<Server> NewServer(Services services, base::Logger logger, std::string appVersion,
                                  Config cfg) {
  return std::make_unique<Server>(services, std::move(logger), std::move(appVersion),
                                  std::move(cfg));
}

// Routes are mounted while the router is built, so a new module needs a new router. The pointer is
// not owned: the module must outlive the serving of its routes.
void Server::SetScaleModule(scale::Module* module) {
  scaleModule_ = module;
  router_ = buildRouter();
}

// The rebuild mounts the scale module again too, because both pointers are kept; the two setters
// may be called in either order.
void Server::SetStripeTerminal(RouteMounter* terminal) {
  stripeTerminal_ = terminal;
  router_ = buildRouter();
}

std::shared_ptr<base::Router> Server::buildRouter() {
  auto root = std::make_shared<base::Router>();
  // Registered ahead of the other layers so that it can cover exceptions thrown in them as well as
  // in the handlers.
  root->Use(Recover());
  root->Use(base::Timeout(cfg_.WriteTimeout));
  root->Use(DefaultJSONContentType());
  root->Use(HostCheck(hostPort_));
  base::CORSOptions cors;
  cors.AllowedOrigins = cfg_.AllowedOrigins;
  cors.AllowSameHost = false;
  root->Use(OriginGate(std::move(cors)));

  base::Router& api = root->Route("/api/v1");
  // Answered from memory, or from the store when its connection is free, on
  // the I/O thread that read them; the gates above never wait either.
  api.Get(
      "/health", [this](base::Request& q, base::Response& s) { handleHealth(q, s); },
      base::RunOn::kIOThread);
  api.Get("/printers", [this](base::Request& q, base::Response& s) { handleListPrinters(q, s); });
  api.Get(
      "/stations", [this](base::Request& q, base::Response& s) { handleListStations(q, s); },
      base::RunOn::kIOThread);
  // This route and the job routes below go through the spooler and may wait, so they are not
  // marked for an I/O thread.
  api.Post("/print/receipt",
           [this](base::Request& q, base::Response& s) { handlePrintReceipt(q, s); });
  api.Get("/print/jobs/{id}", [this](base::Request& q, base::Response& s) { handleGetJob(q, s); });
  api.Get("/print/jobs/{id}/events",
          [this](base::Request& q, base::Response& s) { handleJobEvents(q, s); });
  if (scaleModule_ != nullptr) scaleModule_->Mount(api, cfg_.AllowedOrigins);
  if (stripeTerminal_ != nullptr) stripeTerminal_->Mount(api);
  return root;
}

base::Status Server::Start(const base::Context&) {
  if (httpServer_ != nullptr) return base::Error("local API server already started");
  base::HTTPServerOptions opts;
  opts.Address = "127.0.0.1";
  opts.Port = cfg_.Port;
  opts.ReadTimeout = cfg_.ReadTimeout;
  // Five seconds more than the Timeout layer allows, so that the handler's deadline comes first
  // and there is still time to write its answer: a limit of 30 seconds gives the connection 35.
  opts.WriteTimeout = cfg_.WriteTimeout + std::chrono::seconds(5);
  opts.MaxBodyBytes = kMaxRequestBody;
  opts.MaxConnections = kMaxConnections;
  opts.Workers = kHandlerThreads;
  opts.IOThreads = IOThreads();
  // The sum of both limits: job event streams are capped separately in enterStream, which leaves
  // kMaxOtherStreams for the mounted modules even when the job streams are full.
  opts.MaxStreams = kMaxJobEventStreams + kMaxOtherStreams;
  // Captures a copy of the logger and not this, so the callback does not depend on the Server
  // object.
  opts.OnError = [logger = logger_](std::string_view text) {
    logger.Error("local API request fault", {{"error", text}});
  };
  auto server = std::make_unique<base::HTTPServer>(router_, opts);
  std::string addr = fmt::format("127.0.0.1:{}", cfg_.Port);
  logger_.Info("local API server starting", {{"addr", addr}});
  if (base::Status st = server->Start(); !st.ok()) {
    logger_.Error("local API server error", {{"error", st.error()}});
    return st;
  }
  boundPort_.store(server->Port());
  hostPort_->store(server->Port());
  // Kept only after a successful start, so a failed one leaves the object as it was and Start can
  // be tried again.
  httpServer_ = std::move(server);
  return base::OkStatus();
}

// Does nothing when the server is not running, so calling it twice is harmless and the destructor
// may follow an explicit Stop. The wait ends at kStopLimit or at the caller's own deadline,
// whichever is sooner.
base::Status Server::Stop(const base::Context& ctx) {
  if (httpServer_ == nullptr) return base::OkStatus();
  logger_.Info("local API server stopping");
  auto [limited, cancel] = base::WithTimeout(ctx, kStopLimit);
  base::Status st = httpServer_->Stop(limited);
  cancel();
  // Released even when stopping reported an error, so a later Start is not refused as already
  // started.
  httpServer_.reset();
  return st;
}

int Server::Connections() const { return httpServer_ != nullptr ? httpServer_->Connections() : 0; }

int Server::Threads() const { return httpServer_ != nullptr ? httpServer_->Threads() : 0; }

// Takes a place for one job event stream. On true the caller owes exactly one leaveStream; on
// false the 503 has already been written and the caller just returns.
bool Server::enterStream(base::Response& res) const {
  bool logNow = false;
  {
    std::lock_guard lk(streamMu_);
    if (streams_ < kMaxJobEventStreams) {
      ++streams_;
      return true;
    }
    // Warns once per full spell and not for each refused client. The flag is set under the lock,
    // while the logging waits until the lock is released.
    logNow = !streamsFull_;
    streamsFull_ = true;
  }
  if (logNow) {
    logger_.Warn("too many job event streams", {{"limit", kMaxJobEventStreams}});
  }
  res.Header().Set("Retry-After", "5");
  writePlain(res, 503, "too many job event streams");
  return false;
}

void Server::leaveStream() const {
  std::lock_guard lk(streamMu_);
  --streams_;
  // The warning is armed again only at half the limit: with a limit of 8, say, it takes a drop to
  // 4. Hovering between 7 and 8 therefore does not fill the log.
  if (streams_ <= kMaxJobEventStreams / 2) streamsFull_ = false;
}

void Server::handleHealth(base::Request& req, base::Response& res) const {
  bool connected = svc_.realtime != nullptr && svc_.realtime->State() == connect::kStateConnected;
  int64_t printers = 0;
  if (svc_.printerRepo != nullptr) {
    // An I/O thread must not block on the store, as other connections depend on it, so the count
    // is asked for without waiting there. If the store is busy, nothing is written and the request
    // is deferred to the pool, where waiting is allowed.
    auto count = svc_.printerRepo->Count(req.OnIOThread ? store::NoWaiting(req.Ctx) : req.Ctx);
    if (req.OnIOThread && base::Is(count, store::kConnectionBusy)) {
      res.Defer();  // the store is held by someone else: wait on the pool
      return;
    }
    // Any other failure to count leaves 0: health still answers 200 when the store has a fault.
    if (count.ok()) printers = *count;
  }
  // What the JSON writer would give, without building a document each time.
  res.JSON(200, fmt::format("{{\"version\":{},\"connected\":{},\"printer_count\":{}}}\n",
                            versionJSON_, connected, printers));
}

void Server::handleListPrinters(base::Request& req, base::Response& res) const {
  // Made an array explicitly: a default JSON value is null, and a client would get null instead of
  // [] when there are no printers or no repository.
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (svc_.printerRepo != nullptr) {
    auto list = svc_.printerRepo->List(req.Ctx);
    if (!list.ok()) {
      writeError(res, 500, list.error().Message());
      return;
    }
    for (const print::Printer& p : *list) {
      out.push_back(nlohmann::ordered_json{{"id", p.ID},
                                           {"name", p.Name},
                                           {"address", p.Address},
                                           {"status", p.Status},
                                           {"driver", p.Driver}});
    }
  }
  writeJSON(res, 200, out);
}

// Without a station service the answer is an empty list and not an error. Only the id and name of
// each station are given out.
void Server::handleListStations(base::Request&, base::Response& res) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  if (svc_.stationSync != nullptr) {
    for (const connect::StationConfig& s : svc_.stationSync->GetStations()) {
      out.push_back(nlohmann::ordered_json{{"id", s.ID}, {"name", s.Name}});
    }
  }
  writeJSON(res, 200, out);
}

namespace {

// Money as the receipt prints it: at most the currency's own places when it
// has more than two (KWD writes three).
std::optional<std::string> moneyProblem(const base::Decimal& d, int places) {
  if (places <= 2) return base::AmountProblem(d);
  if (d.Trimmed().Exponent() < -places) {
    return fmt::format("Amounts can have at most {} decimal places", places);
  }
  // The shared check is given two places so that a valid third one does not count against the
  // amount. Truncating cannot lift a value over a limit: 9.999 is checked as 9.99 and not as
  // 10.00.
  return base::AmountProblem(d.Round(2, base::RoundingMode::kTruncate));
}

}  // namespace

// A page may send any text as a line's quantity or an amount; only what a
// till could sell is printed ("1,250" and "0.5" are; "-1", "NaN", "1e300"
// are not). The first field that is not, in words; "" when all are. An empty
// amount (one the page left out) reads as zero.
std::string Server::amountProblem(const print::ReceiptPayload& p) {
  const int places = print::CurrencyPlaces(p.currency);
  // Checks one amount and returns "" when it is good, otherwise a message that starts with the
  // field's path, such as "payments[1].amount must be a number".
  auto money = [&](const std::string& text, std::string_view field) -> std::string {
    auto d = base::ParseAmount(text);
    if (!d.ok()) return fmt::format("{} must be a number", field);
    if (auto problem = moneyProblem(*d, places)) return fmt::format("{}: {}", field, *problem);
    return {};
  };
  for (std::size_t i = 0; i < p.line_items.size(); ++i) {
    const print::ReceiptLineItem& line = p.line_items[i];
    auto q = base::ParseAmount(line.quantity);
    if (!q.ok()) return fmt::format("line_items[{}].quantity must be a number", i);
    if (auto problem = base::AmountProblem(*q, base::AmountKind::kQuantity)) {
      return fmt::format("line_items[{}].quantity: {}", i, *problem);
    }
    // Catches "0" and also an empty quantity, which reads as zero. Money fields have no such
    // check, since a zero price or discount is normal.
    if (q->Sign() == 0) return fmt::format("line_items[{}].quantity must be > 0", i);
    // Pairs of pointers let one loop check the three fields without copying their text; the name
    // becomes part of the path, as in line_items[2].total.
    for (auto [text, name] :
         {std::pair{&line.unit_price, "unit_price"}, std::pair{&line.total, "total"},
          std::pair{&line.discount_amount, "discount_amount"}}) {
      std::string bad = money(*text, fmt::format("line_items[{}].{}", i, name));
      if (!bad.empty()) return bad;
    }
    for (std::size_t j = 0; j < line.option_prices.size(); ++j) {
      std::string bad =
          money(line.option_prices[j], fmt::format("line_items[{}].option_prices[{}]", i, j));
      if (!bad.empty()) return bad;
    }
  }
  for (std::size_t i = 0; i < p.payments.size(); ++i) {
    std::string bad = money(p.payments[i].amount, fmt::format("payments[{}].amount", i));
    if (!bad.empty()) return bad;
  }
  for (std::size_t i = 0; i < p.tax_lines.size(); ++i) {
    std::string bad = money(p.tax_lines[i].amount, fmt::format("tax_lines[{}].amount", i));
    if (!bad.empty()) return bad;
  }
  for (auto [text, name] :
       {std::pair{&p.subtotal, "subtotal"}, std::pair{&p.discount_amount, "discount_amount"},
        std::pair{&p.tax_amount, "tax_amount"}, std::pair{&p.fulfillment_cost, "fulfillment_cost"},
        std::pair{&p.total, "total"}, std::pair{&p.amount_received, "amount_received"},
        std::pair{&p.change, "change"}, std::pair{&p.balance_due, "balance_due"},
        std::pair{&p.customer_fees, "customer_fees"}}) {
    std::string bad = money(*text, name);
    if (!bad.empty()) return bad;
  }
  return {};
}

// The checks run before anything is submitted, so a refused request creates no job. They go from
// the JSON itself to the receipt's own rules, its amounts and the idempotency key, and the first
// failure is the one the client sees.
void Server::handlePrintReceipt(base::Request& req, base::Response& res) const {
  if (svc_.receiptSpooler == nullptr) {
    writeError(res, 503, kSpoolerMissing);
    return;
  }
  std::string_view body = req.Body;
  // A body over the limit is cut and not refused outright. JSON cut in the middle does not parse,
  // so the client normally gets the 400 below.
  if (body.size() > kMaxReceiptBody) body = body.substr(0, kMaxReceiptBody);
  auto decoded = DecodePrintReceipt(body);
  if (!decoded.ok()) {
    writeError(res, 400, "invalid JSON: " + decoded.error().Message());
    return;
  }
  PrintReceiptRequest& r = *decoded;
  if (base::Status st = r.Payload.Validate(); !st.ok()) {
    writeError(res, 400, st.error().Message());
    return;
  }
  if (std::string bad = amountProblem(r.Payload); !bad.empty()) {
    writeError(res, 400, bad);
    return;
  }
  if (r.IdempotencyKey.empty()) {
    writeError(res, 400, "idempotency_key is required");
    return;
  }
  std::string printerID = r.PrinterID;
  // A printer named in the request wins; the station is asked for its receipt printer only when
  // none was given. The result may still be empty and is passed on that way.
  if (printerID.empty() && !r.StationID.empty() && svc_.stationSync != nullptr) {
    printerID = svc_.stationSync->FindPrinterForStation(r.StationID, "receipt");
  }
  print::ReceiptSubmitRequest sub;
  sub.Unattributed = true;
  sub.IdempotencyKey = r.IdempotencyKey;
  sub.PrinterID = printerID;
  sub.StationID = r.StationID;
  // The payload is moved out here, so r.Payload must not be read after this line.
  sub.Payload = std::move(r.Payload);
  sub.Copies = r.Copies;
  sub.Source = "local";
  auto ids = svc_.receiptSpooler->Submit(req.Ctx, sub);
  if (!ids.ok()) {
    logger_.Error("receipt submission failed", {{"error", ids.error()}});
    writeError(res, 500, ids.error().Message());
    return;
  }
  // Submit may succeed without making a job. That is answered with 200 and "skipped" and an empty
  // job_id, while 202 means that a job was queued. If there are several ids, the first is
  // reported.
  if (!ids->empty()) {
    writeJSON(res, 202, nlohmann::ordered_json{{"job_id", ids->front()}, {"status", "queued"}});
    return;
  }
  writeJSON(res, 200, nlohmann::ordered_json{{"job_id", ""}, {"status", "skipped"}});
}

void Server::handleGetJob(base::Request& req, base::Response& res) const {
  if (svc_.receiptSpooler == nullptr) {
    writeError(res, 503, kSpoolerMissing);
    return;
  }
  std::string id = req.PathValue("id");
  if (id.empty()) {
    writeError(res, 400, "job id is required");
    return;
  }
  auto job = svc_.receiptSpooler->GetJob(req.Ctx, id);
  if (!job.ok()) {
    // Only the spooler's own "not found" becomes 404, so a store fault is not mistaken for a job
    // that does not exist.
    int status = base::Is(job.error(), print::kReceiptJobNotFound) ? 404 : 500;
    writeError(res, status, job.error().Message());
    return;
  }
  writeJSON(res, 200, JobStatusJSON(*job));
}

// Streams a job's status as server-sent events by polling the spooler. Each open stream keeps its
// handler thread until it ends, which is why places are limited and a finished job closes its
// stream at once.
void Server::handleJobEvents(base::Request& req, base::Response& res) const {
  if (svc_.receiptSpooler == nullptr) {
    writePlain(res, 503, kSpoolerMissing);
    return;
  }
  std::string id = req.PathValue("id");
  if (id.empty()) {
    writePlain(res, 400, "job id is required");
    return;
  }
  // Looked up before a place is taken, so a request for an unknown job does not use up a stream.
  auto job = svc_.receiptSpooler->GetJob(req.Ctx, id);
  if (!job.ok()) {
    writePlain(res, 404, job.error().Message());
    return;
  }
  if (!enterStream(res)) return;
  // Gives the place back on every way out from here, exceptions included. Declared ahead of sse,
  // it is destroyed after it, so the place is freed once the stream object is gone.
  struct Leave {
    const Server* s;
    ~Leave() { s->leaveStream(); }
  } leave{this};
  base::EventStream sse(res);
  if (base::Status st = sse.Start(); !st.ok()) {
    // A normal answer can replace the stream only while nothing has been sent. Reset clears what
    // the attempt had prepared. Reaching the server's overall stream limit is temporary and gets a
    // Retry-After; other failures give a 500.
    if (!res.Committed()) {
      res.Reset();
      if (base::Is(st.error(), base::kTooManyStreams)) {
        res.Header().Set("Retry-After", "5");
        writePlain(res, 503, "too many streams");
      } else {
        writePlain(res, 500, "streaming not supported");
      }
    }
    return;
  }
  std::string last = job->Status;
  // The current status goes out first, so a client has a starting point without a separate
  // request. A job that is already finished gets this one event and the stream ends.
  if (!sse.Send("", Dump(JobStatusJSON(*job))).ok()) return;
  if (TerminalJobStatus(last)) return;
  // WaitFor returns early once the client has gone or the deadline passed.
  while (req.Ctx.WaitFor(kJobEventPoll)) {
    auto now = svc_.receiptSpooler->GetJob(req.Ctx, id);
    // The stream has begun, so an error status can no longer be sent; a failed lookup simply ends
    // it.
    if (!now.ok()) return;
    // Events follow changes of status: polls that read queued, queued, printed send nothing for
    // the second. A change in attempts or error alone is not sent, and a status that comes and
    // goes between two polls is not seen.
    if (now->Status == last) continue;
    last = now->Status;
    if (!sse.Send("", Dump(JobStatusJSON(*now))).ok()) return;
    if (TerminalJobStatus(last)) return;
  }
}

}  // namespace viza::localapi
