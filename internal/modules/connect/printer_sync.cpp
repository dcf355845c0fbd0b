/*
 * Keeps the local printer records registered with a remote service and reports their statuses to
 * it. RegisterPrinters sends one request per distinct address and stores the returned ID with a
 * hash of the registered values, so that a later pass skips groups whose hash still matches.
 * SyncStatuses posts statuses under those IDs, and if the service matched fewer than were sent, it
 * has stored hashes cleared. Nothing is re-registered at that moment: the cleared hash makes the
 * next RegisterPrinters call send the group again.
 */
#include "internal/modules/connect/printer_sync.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "internal/base/strings.h"

namespace viza::connect {

namespace {

// The cast matters because isxdigit is undefined for negative values, which a plain char can hold
// for non-ASCII bytes.
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// host:port with a host of letters, digits, dots and dashes.
bool IsNetworkAddress(std::string_view s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  std::string_view host = s.substr(0, colon);
  std::string_view port = s.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  for (char c : host) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

struct Group {
  std::string address;
  std::vector<print::Printer> printers;
};

}  // namespace

std::string PrinterTypeFor(const print::Printer& p) {
  const std::string text = base::ToLowerASCII(p.Name + " " + p.Driver + " " + p.Address);
  return text.find("a4") != std::string::npos || text.find("pdf") != std::string::npos ? "a4"
                                                                                       : "thermal";
}

std::string ConnectionFor(std::string_view address) {
  const std::string a = base::ToLowerASCII(base::TrimASCIISpace(address));
  for (std::string_view scheme : {"ipp://", "ipps://", "http://", "https://"}) {
    if (a.starts_with(scheme)) return "ipp";
  }
  if (a.starts_with("socket://") || a.starts_with("tcp://") || IsNetworkAddress(a)) return "tcp";
  return "usb";
}

// Returns the first 16 bytes of a SHA-256 digest as 32 lowercase hex digits, or an empty string if
// hashing fails. Results are compared with stored ones, so changing the order of the parts, the
// separator or the length makes existing registrations look stale.
std::string PrinterRegistrationHash(std::string_view name, std::string_view address,
                                    std::string_view printerType, std::string_view connection,
                                    std::string_view storeID, std::string_view deviceID) {
  std::string input;
  const std::array<std::string_view, 6> parts{name,       address, printerType,
                                              connection, storeID, deviceID};
  for (size_t i = 0; i < parts.size(); ++i) {
    // The NUL keeps field boundaries in the hash; without it "ab" + "c" and "a" + "bc" would hash
    // alike.
    if (i > 0) input.push_back('\0');
    input.append(parts[i]);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(input.data(), input.size(), md.data(), &len, EVP_sha256(), nullptr) != 1 ||
      len < 16) {
    return "";
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

// Accepts hex runs of 8, 4, 4, 4 and 12 joined by dashes, 36 characters in all, in either letter
// case.
bool IsCloudPrinterID(std::string_view id) {
  static constexpr std::array<size_t, 5> kRuns{8, 4, 4, 4, 12};
  size_t pos = 0;
  for (size_t r = 0; r < kRuns.size(); ++r) {
    if (r > 0) {
      if (pos >= id.size() || id[pos] != '-') return false;
      ++pos;
    }
    for (size_t i = 0; i < kRuns[r]; ++i, ++pos) {
      if (pos >= id.size() || !IsHex(id[pos])) return false;
    }
  }
  return pos == id.size();
}

PrinterSync::PrinterSync(print::PrinterRepo& printerRepo, connect::APIClient& api,
                         AuthStore& authStore, base::Logger logger)
    : printerRepo_(printerRepo), api_(api), authStore_(authStore), logger_(std::move(logger)) {}

base::Status PrinterSync::RegisterPrinters(const base::Context& ctx) {
  // Held for the whole pass, network calls included, so ForgetRegistrations cannot clear hashes
  // between the comparison and SetRegistered.
  std::lock_guard lock(registerMu_);
  auto creds = authStore_.Load(ctx);
  // Unreadable credentials or an empty store ID count as success with nothing to do.
  if (!creds.ok() || creds->StoreID.empty()) return {};
  BASE_ASSIGN_OR_RETURN(std::vector<print::Printer> printers, printerRepo_.List(ctx));

  std::vector<Group> groups;
  for (print::Printer& p : printers) {
    std::string address(base::TrimASCIISpace(p.Address));
    if (address.empty()) continue;
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const Group& g) { return g.address == address; });
    if (it == groups.end()) {
      groups.push_back(Group{address, {}});
      // push_back may have reallocated the vector, so the iterator is taken afresh.
      it = groups.end() - 1;
    }
    it->printers.push_back(std::move(p));
  }

  for (const Group& g : groups) {
    // The first printer listed for an address supplies the name, driver and type for the whole
    // group. The driver is not hashed itself; it affects the hash only through PrinterTypeFor.
    const print::Printer& first = g.printers.front();
    RegisterPrinterRequest req{
        first.Name, g.address, first.Driver, PrinterTypeFor(first), ConnectionFor(g.address), ""};
    const std::string hash = PrinterRegistrationHash(
        req.Name, req.Address, req.PrinterType, req.Connection, creds->StoreID, creds->DeviceID);
    bool needed = false;
    // One stale printer is enough: if a third is added to two registered ones, a single request
    // goes out and all three get its ID. A hash that cannot be read counts as stale.
    for (const print::Printer& p : g.printers) {
      if (!p.ServerID || p.ServerID->empty()) {
        needed = true;
        break;
      }
      auto stored = printerRepo_.RegistrationHash(ctx, p.ID);
      if (!stored.ok() || *stored != hash) {
        needed = true;
        break;
      }
    }
    if (!needed) continue;
    auto answer = api_.RegisterPrinter(ctx, req);
    if (!answer.ok()) {
      logger_.Warn("register printer failed", {{"name", req.Name}, {"error", answer.error()}});
      // The stored hashes stay as they were, so the group is still due on the next pass, and the
      // other groups go ahead.
      continue;
    }
    const std::string serverID = answer->ID.String();
    if (serverID.empty()) continue;
    for (const print::Printer& p : g.printers) {
      if (base::Status st = printerRepo_.SetRegistered(ctx, p.ID, serverID, hash); !st.ok()) {
        logger_.Warn("persist printer registration failed",
                     {{"printer_id", p.ID}, {"server_id", serverID}, {"error", st.error()}});
      }
    }
  }
  return {};
}

base::Status PrinterSync::SyncStatuses(const base::Context& ctx) {
  BASE_ASSIGN_OR_RETURN(std::vector<print::Printer> printers, printerRepo_.List(ctx));
  std::vector<PrinterStatus> statuses;
  for (const print::Printer& p : printers) {
    if (!p.ServerID || !IsCloudPrinterID(*p.ServerID)) continue;
    statuses.push_back(PrinterStatus{*p.ServerID, p.Status, ""});
  }
  if (statuses.empty()) return {};
  auto updated = api_.PostPrinterStatuses(ctx, statuses);
  if (!updated.ok()) {
    logger_.Warn("printer status sync failed", {{"error", updated.error()}});
    return updated.error();
  }
  // A negative count: the answer gave none.
  if (*updated >= 0 && *updated < static_cast<int64_t>(statuses.size())) {
    // For example, 5 sent and 4 matched leads here; 5 of 5 does not.
    reRegisterMissing(ctx, statuses, *updated);
  }
  logger_.Debug("printer statuses synced", {{"count", statuses.size()}});
  return {};
}

// Clears only the hashes of IDs the service does not list, or all of them when the list cannot be
// fetched. Failures are logged and do not change the result of SyncStatuses.
void PrinterSync::reRegisterMissing(const base::Context& ctx,
                                    const std::vector<PrinterStatus>& sent, int64_t matched) {
  auto listed = api_.ListPrinterIDs(ctx);
  base::Status cleared;
  if (!listed.ok()) {
    logger_.Info("talvo is missing a registered printer; re-registering all",
                 {{"sent", sent.size()}, {"matched", matched}, {"list_error", listed.error()}});
    cleared = printerRepo_.ClearRegistrationHashes(ctx);
  } else {
    std::unordered_set<std::string> known;
    for (const std::string& id : *listed) known.insert(base::ToLowerASCII(id));
    std::vector<std::string> missing;
    for (const PrinterStatus& s : sent) {
      // Both sides are lowercased for the comparison, but the ID is passed on in its locally
      // stored spelling.
      if (!known.contains(base::ToLowerASCII(s.PrinterID))) missing.push_back(s.PrinterID);
    }
    if (missing.empty()) return;
    const std::string list = nlohmann::json(missing).dump();
    logger_.Info("talvo is missing a registered printer; re-registering",
                 {{"sent", sent.size()}, {"matched", matched}, {"missing", base::RawJSON{list}}});
    cleared = printerRepo_.ClearRegistrationHashesFor(ctx, missing);
  }
  if (!cleared.ok()) {
    logger_.Warn("mark printers for re-registration failed", {{"error", cleared.error()}});
  }
}

// Waits for a running RegisterPrinters pass, which could otherwise write hashes back after the
// clear.
void PrinterSync::ForgetRegistrations(const base::Context& ctx) {
  std::lock_guard lock(registerMu_);
  if (base::Status st = printerRepo_.ClearRegistrationHashes(ctx); !st.ok()) {
    logger_.Warn("forget printer registrations failed", {{"error", st.error()}});
  }
}

}  // namespace viza::connect
